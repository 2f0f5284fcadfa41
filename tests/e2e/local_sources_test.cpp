// Local sources meet the ceilings of remote ones: a file past 512 MiB, files past 2 GiB together, more than
// 100,000 files or more than 64 levels below the source make `jov add` refuse the asset before it writes
// anything. The big files are sparse: they take no room on disk, and jov must refuse them without holding them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "support/process.hpp"

using jov::test::JovSandbox;
using jov::test::ProcessResult;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

void sparse_file(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Every entry below the project directory except the source tree itself.
std::vector<std::string> written_entries(const fs::path& project) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), project).string();
    if (rel == "src") {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(rel);
  }
  return out;
}

TEST(LocalCeilingsE2E, AnAssetPastACeilingIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& sp)> make;
    std::string where;  // relative to src/sp: the path the error names
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"one file past 512 MiB", [](const fs::path& sp) { sparse_file(sp / "huge.bin", 1024 * kMiB); }, "huge.bin",
       "the file is larger than the 512 MiB a file may have"},
      {"files past 2 GiB together",
       [](const fs::path& sp) {
         for (int i = 0; i < 4; ++i) sparse_file(sp / fmt::format("part{}.bin", i), 512 * kMiB);
       },
       "", "the asset's files are larger than 2 GiB together"},
      {"more than 64 levels",
       [](const fs::path& sp) {
         fs::path deep = sp;
         for (int i = 0; i < 65; ++i) deep /= "d";
         sparse_file(deep / "leaf.md", 1);
       },
       fmt::format("{}d", [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "d/";
         return s;
       }()),
       "the directory tree is deeper than 64 levels"},
      {"more than 100,000 files",
       [](const fs::path& sp) {
         for (int d = 0; d < 100; ++d) {
           fs::create_directories(sp / fmt::format("d{}", d));
           for (int f = 0; f < 1000; ++f) {
             int fd = ::open((sp / fmt::format("d{}/f{}", d, f)).c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             ::close(fd);
           }
         }
       },
       "", "the directory tree holds more than 100000 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JovSandbox sandbox;
    const fs::path sp = sandbox.project() / "src/sp";
    sandbox.write_file("src/sp/SKILL.md", "# sp\n");
    c.make(sp);
    ProcessResult r = sandbox.run({"add", "./src/sp", "--skill"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const fs::path named = c.where.empty() ? fs::path("./src/sp") : fs::path("./src/sp") / c.where;
    EXPECT_EQ(jov::test::without_progress(r.err),
              fmt::format("Error: invalid asset source `{}`: {}\n", named.string(), c.reason));
    EXPECT_EQ(written_entries(sandbox.project()), std::vector<std::string>{});
  }
}

}  // namespace
