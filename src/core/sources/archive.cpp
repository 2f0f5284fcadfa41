#include "core/sources/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/sources/http.hpp"
#include "core/sources/source.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace {

constexpr std::string_view kRefusalReason = "refusing an archive entry whose path is absolute or holds `..`";

// The ordinary name components of an entry path: "." and empty pieces dropped, names that are not UTF-8 too.
std::vector<std::string> name_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& c : split_nonempty(path)) {
    if (c == "." || !is_valid_utf8(c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

bool is_unsafe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

bool is_archive_refusal(const CoreError& error) {
  auto* e = error.get<err::InvalidSource>();
  return e && e->reason == kRefusalReason;
}

Result<std::vector<AssetFile>> read_archive_directory(std::string_view archive, const GitSource& source,
                                                      std::string_view rev) {
  std::string source_path = source.path.generic_string();
  std::vector<std::string> wanted = split_nonempty(percent_decode(source_path));
  size_t k = wanted.size();
  std::string parse_file = fmt::format("tarnel archive {}:{}", source.repo, rev);

  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail(err::Parse{parse_file, "cannot create an archive reader"});
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return fail(err::Parse{parse_file, archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive"});

  std::vector<AssetFile> files;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      return fail(err::Parse{parse_file, msg ? msg : "broken archive entry header"});
    }
    // Regular files only: directories, links (hard and symbolic) and special files are skipped.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) return fail(err::Parse{parse_file, "an archive entry path could not be decoded"});
    std::string path = raw;
    if (is_unsafe_entry_path(path)) return fail(err::InvalidSource{path, std::string(kRefusalReason)});

    auto comps = name_components(path);
    if (comps.size() <= k + 1) continue;
    if (!std::equal(wanted.begin(), wanted.end(), comps.begin() + 1)) continue;
    std::string rel;
    for (size_t i = k + 1; i < comps.size(); ++i) {
      if (i > k + 1) rel.push_back('/');
      rel += comps[i];
    }
    std::string contents;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* msg = archive_error_string(a.get());
        return fail(io_error(fmt::format("failed to read archive entry {}: {}", path, msg ? msg : "read error")));
      }
      contents.append(buf, static_cast<size_t>(n));
    }
    files.push_back(AssetFile{std::move(rel), std::move(contents)});
  }
  if (files.empty())
    return fail(err::InvalidSource{tarnel_web_url(source.owner, source.repo, GitSourceKind::Tree, source.ref, source_path),
                                   "Tarnel asset directory could not be fetched"});
  std::stable_sort(files.begin(), files.end(), [](const AssetFile& x, const AssetFile& y) {
    return std::filesystem::path(x.path) < std::filesystem::path(y.path);
  });
  return files;
}

}  // namespace jov::core
