#include "core/sources/archive.hpp"

#include <archive.h>
#include <unistd.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/sources/http.hpp"
#include "core/sources/source.hpp"
#include "core/process/interrupt.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace {

constexpr std::string_view kRefusalReason = "refusing an archive entry whose path is absolute or holds `..`";
constexpr std::string_view kCeilingPrefix = "the archive passes a ceiling: ";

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

bool is_archive_ceiling(const CoreError& error) {
  auto* e = error.get<err::InvalidSource>();
  return e && e->reason.starts_with(kCeilingPrefix);
}

namespace {

using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// Opens the archive from the start of its file.
Result<ArchivePtr> open_archive(int archive, const std::string& parse_file) {
  if (::lseek(archive, 0, SEEK_SET) != 0)
    return fail(io_error_from_errno(errno, fmt::format("failed to read {}", parse_file)));
  ArchivePtr a(archive_read_new());
  if (!a) return fail(err::Parse{parse_file, "cannot create an archive reader"});
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive, 64 * 1024) != ARCHIVE_OK)
    return fail(err::Parse{parse_file, archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive"});
  return a;
}

// One entry of the source's directory: its path in the archive and its path below the directory.
struct WantedEntry {
  std::string path;
  std::string rel;
};

// The next regular file under the source's directory; nullopt at the end. Unsafe paths are refused, entries past
// the depth ceiling too.
class EntryWalk {
 public:
  EntryWalk(struct archive* a, const GitSource& source, std::string parse_file, const FetchLimits& limits)
      : a_(a), parse_file_(std::move(parse_file)), limits_(limits) {
    wanted_ = split_nonempty(percent_decode(source.path.generic_string()));
  }

  Result<std::optional<WantedEntry>> next(struct archive_entry** entry_out) {
    const size_t k = wanted_.size();
    for (;;) {
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) return std::optional<WantedEntry>{};
      if (r < ARCHIVE_WARN) {
        const char* msg = archive_error_string(a_);
        return fail(err::Parse{parse_file_, msg ? msg : "broken archive entry header"});
      }
      // Regular files only: directories, links (hard and symbolic) and special files are skipped.
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
      const char* raw = archive_entry_pathname(entry);
      if (!raw) raw = archive_entry_pathname_utf8(entry);
      if (!raw) return fail(err::Parse{parse_file_, "an archive entry path could not be decoded"});
      std::string path = raw;
      if (is_unsafe_entry_path(path)) return fail(err::InvalidSource{path, std::string(kRefusalReason)});
      auto comps = name_components(path);
      if (comps.size() <= k + 1) continue;
      if (!std::equal(wanted_.begin(), wanted_.end(), comps.begin() + 1)) continue;
      // The depth ceiling holds here as for a listing or a local directory: the file's directories below the
      // source's directory.
      if (comps.size() - (k + 1) - 1 > limits_.tree_depth)
        return fail(err::InvalidSource{
            path, fmt::format("{}the directory tree is deeper than {} levels", kCeilingPrefix, limits_.tree_depth)});
      std::string rel;
      for (size_t i = k + 1; i < comps.size(); ++i) {
        if (i > k + 1) rel.push_back('/');
        rel += comps[i];
      }
      *entry_out = entry;
      return std::optional<WantedEntry>{WantedEntry{std::move(path), std::move(rel)}};
    }
  }

 private:
  struct archive* a_;
  std::string parse_file_;
  const FetchLimits& limits_;
  std::vector<std::string> wanted_;
};

}  // namespace

Result<std::vector<AssetFile>> read_archive_directory(int archive, const GitSource& source, std::string_view rev,
                                                      const std::shared_ptr<StagingDir>& staging,
                                                      const FetchLimits& limits) {
  const std::string source_path = source.path.generic_string();
  const std::string parse_file = fmt::format("tarnel archive {}:{}", source.repo, rev);
  auto past_ceiling = [](std::string path, std::string what) {
    return err::InvalidSource{std::move(path), fmt::format("{}{}", kCeilingPrefix, what)};
  };
  auto too_large = [&](const std::string& path) {
    return past_ceiling(path, fmt::format("an entry is larger than {}", describe_size(limits.file_bytes)));
  };
  auto too_much = [&](const std::string& path) {
    return past_ceiling(path, fmt::format("the directory's files are larger than {} together",
                                          describe_size(limits.asset_bytes)));
  };

  // First the headers alone, the data passed over without being kept: an archive whose entries pass a ceiling by
  // the sizes they announce (a few megabytes of gzip can announce gigabytes of zeros) is refused before any of its
  // data is held.
  {
    JOV_TRY(ArchivePtr a, open_archive(archive, parse_file));
    EntryWalk walk(a.get(), source, parse_file, limits);
    size_t count = 0;
    uint64_t announced_total = 0;
    for (;;) {
      struct archive_entry* entry = nullptr;
      JOV_TRY(std::optional<WantedEntry> wanted, walk.next(&entry));
      if (!wanted) break;
      if (count++ >= limits.tree_entries)
        return fail(past_ceiling(wanted->path,
                                 fmt::format("the directory holds more than {} files", limits.tree_entries)));
      if (!archive_entry_size_is_set(entry)) continue;
      auto announced = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (announced > limits.file_bytes) return fail(too_large(wanted->path));
      if (announced > limits.asset_bytes - announced_total) return fail(too_much(wanted->path));
      announced_total += announced;
    }
  }

  // Then the data (the same entries, already counted), its bytes counted as they come in case a header gives no
  // size or a wrong one.
  JOV_TRY(ArchivePtr a, open_archive(archive, parse_file));
  EntryWalk walk(a.get(), source, parse_file, limits);
  std::vector<AssetFile> files;
  StagedFilesGuard staged_files(files);
  uint64_t total = 0;
  for (;;) {
    JOV_TRY_VOID(interrupt::check());
    struct archive_entry* entry = nullptr;
    JOV_TRY(std::optional<WantedEntry> wanted, walk.next(&entry));
    if (!wanted) break;
    JOV_TRY(StagedWrite staged, StagedWrite::open(staging, wanted->path));
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* msg = archive_error_string(a.get());
        return fail(
            io_error(fmt::format("failed to read archive entry {}: {}", wanted->path, msg ? msg : "read error")));
      }
      auto got = static_cast<uint64_t>(n);
      if (got > limits.file_bytes - staged.size()) return fail(too_large(wanted->path));
      if (got > limits.asset_bytes - total) return fail(too_much(wanted->path));
      total += got;
      JOV_TRY_VOID(staged.write(std::string_view(buf, static_cast<size_t>(n))));
    }
    JOV_TRY(LocalFileOrigin origin, staged.finish());
    files.push_back(AssetFile{std::move(wanted->rel), {}, std::move(origin)});
  }
  if (files.empty())
    return fail(err::InvalidSource{tarnel_web_url(source.owner, source.repo, GitSourceKind::Tree, source.ref, source_path),
                                   "Tarnel asset directory could not be fetched"});
  std::stable_sort(files.begin(), files.end(), [](const AssetFile& x, const AssetFile& y) {
    return std::filesystem::path(x.path) < std::filesystem::path(y.path);
  });
  staged_files.keep();
  return files;
}

}  // namespace jov::core
