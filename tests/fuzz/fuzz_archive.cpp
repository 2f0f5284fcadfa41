// Fuzzes the repository archive reader: any bytes either fail with an error or give files whose paths are
// relative, free of ".." components and sorted, all taken from under the requested directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/sources/archive.hpp"
#include "core/base/paths.hpp"

using namespace jov::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  GitSource source;
  source.owner = "acme";
  source.repo = "tools";
  source.ref = "main";
  source.path = "plugins/x";
  auto files = read_archive_directory(bytes, source, "rev");
  if (!files) {
    (void)files.error().message();
    return 0;
  }
  for (size_t i = 0; i < files->size(); ++i) {
    const auto& f = (*files)[i];
    if (!is_confined_relative_path(f.path)) std::abort();
    if (i > 0 && std::filesystem::path(f.path) < std::filesystem::path((*files)[i - 1].path)) std::abort();
  }
  return 0;
}
