// Fuzzes the repository archive reader: any bytes either fail with an error or give files whose paths are
// relative, free of ".." components and sorted, all taken from under the requested directory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/sources/archive.hpp"
#include "core/base/paths.hpp"
#include "core/base/staging.hpp"

using namespace jov::core;

namespace {

// The directory the staging directories of the runs are made in, one for the whole fuzzing process.
const std::filesystem::path& staging_parent() {
  static const std::filesystem::path parent = [] {
    char name[] = "/tmp/jov-fuzz-archive.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  GitSource source;
  source.owner = "acme";
  source.repo = "tools";
  source.ref = "main";
  source.path = "plugins/x";
  // The archive is read from an open file as a downloaded one is; its entries go to a staging directory that is
  // removed with everything in it at the end of the run.
  UniqueFd archive(::memfd_create("archive", MFD_CLOEXEC));
  if (!archive || ::write(archive.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  auto staging = StagingDir::create(staging_parent());
  if (!staging) std::abort();
  auto files = read_archive_directory(archive.get(), source, "rev", *staging);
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
