#include "core/sources/local_source.hpp"

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::core {

namespace fs = std::filesystem;

Result<std::vector<AssetFile>> read_local_asset_files(std::string_view declared_path, const fs::path& project_root) {
  fs::path declared(declared_path);
  fs::path path = declared.is_absolute() ? declared : project_root / declared;
  std::error_code ec;
  auto st = fs::status(path, ec);
  std::vector<AssetFile> files;
  if (!ec && fs::is_directory(st)) {
    JOV_TRY_VOID(collect_directory_files(path, path, files));
    return files;
  }
  if (!ec && fs::is_regular_file(st)) {
    fs::path name = path.filename();
    if (name.empty()) return fail(err::InvalidSource{path.string(), "expected a file name"});
    if (!is_valid_utf8(name.string())) return fail(err::InvalidSource{path.string(), "file names must be valid UTF-8"});
    JOV_TRY(auto contents, read_file(path));
    files.push_back(AssetFile{name.string(), std::move(contents)});
    return files;
  }
  return fail(err::InvalidSource{std::string(declared_path), "local asset path no longer exists"});
}

Result<void> collect_directory_files(const fs::path& root, const fs::path& dir, std::vector<AssetFile>& files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
    const fs::path& entry = it->path();
    std::error_code sec;
    auto lst = fs::symlink_status(entry, sec);
    if (sec) return fail(io_error(fmt::format("failed to inspect {}: {}", entry.string(), sec.message())));
    if (fs::is_directory(lst)) {
      JOV_TRY_VOID(collect_directory_files(root, entry, files));
      continue;
    }
    // The walk never follows a symbolic link, to a directory or to a file: no loops, nothing read from outside
    // the tree. Only regular files are read; a pipe or a device would block or never end.
    if (!fs::is_regular_file(lst)) continue;
    JOV_TRY(auto contents, read_file(entry));
    files.push_back(AssetFile{to_portable_path_string(entry.lexically_relative(root)), std::move(contents)});
  }
  if (ec) return fail(io_error(fmt::format("failed to read directory {}: {}", dir.string(), ec.message())));
  return {};
}

}  // namespace jov::core
