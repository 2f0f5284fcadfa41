// Reading and writing the documents (manifest, user configuration, lockfile, claims file, MCP configuration): what
// counts as absent, what is an error, and what a rewrite keeps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/host/mcp_config.hpp"
#include "core/project/claims.hpp"
#include "core/project/config.hpp"
#include "core/project/lockfile.hpp"
#include "core/project/manifest.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
using jov::test::is_ok;
using jov::test::slurp;
using jov::test::spill;
using jov::test::TempDir;
namespace fs = std::filesystem;

namespace {

template <typename T>
Result<void> drop_value(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

// Only a file that is not there is absent; one that is there but cannot be read stops the loader with Io naming it,
// so that no command goes on with an empty document and later writes it over the real one.
TEST(Documents, EveryLoaderTellsAbsentFromUnreadable) {
  struct Loader {
    const char* name;
    std::function<Result<void>(const fs::path&)> load;
  };
  const std::vector<Loader> loaders = {
      {"manifest", [](const fs::path& p) { return drop_value(load_manifest(p)); }},
      {"user configuration", [](const fs::path& p) { return drop_value(read_user_config(p)); }},
      {"lockfile", [](const fs::path& p) { return drop_value(load_lockfile(p)); }},
      {"claims file", [](const fs::path& p) { return drop_value(load_global_lockfile_at(p)); }},
      {"MCP configuration", [](const fs::path& p) { return drop_value(read_mcp_config(p, "servers")); }},
      {"document text", [](const fs::path& p) { return drop_value(read_document_text(p)); }},
  };
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path& dir)> make;  // returns the document's path
    std::string error;                                  // empty: absent, the loader's default
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& d) { return d / "doc"; }, ""},
      {"below a regular file", [](const fs::path& d) { return spill(d / "file", "x") / "doc"; }, ""},
      {"a link to itself",
       [](const fs::path& d) {
         fs::create_symlink("doc", d / "doc");
         return d / "doc";
       },
       "Too many levels of symbolic links"},
      {"a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "doc");
         return d / "doc";
       },
       "it is not a regular file"},
      // Opened without blocking and refused on the descriptor: a read would wait for a writer for ever.
      {"a FIFO",
       [](const fs::path& d) {
         ::mkfifo((d / "doc").c_str(), 0600);
         return d / "doc";
       },
       "it is not a regular file"},
      {"not UTF-8", [](const fs::path& d) { return spill(d / "doc", "a = \"\xff\"\n"); },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& loader : loaders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(loader.name) + ": " + c.label);
      TempDir t;
      fs::path path = c.make(t.path());
      auto r = loader.load(path);
      if (c.error.empty()) {
        EXPECT_TRUE(is_ok(r));
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<err::Io>());
      EXPECT_EQ(r.error().message(), "io: failed to read " + path.string() + ": " + c.error);
    }
  }
}

// A document keeps its permission bits when rewritten (written through a link, the destination's); a new one gets
// the default mode.
TEST(Documents, RewriteKeepsTheDocumentsModeAndWritesThroughLinks) {
  const mode_t old_mask = ::umask(022);
  TempDir t;
  spill(t / "private.json", "{}");
  fs::permissions(t / "private.json", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(t / "private.json", "{\"a\":1}"));
  EXPECT_EQ(mode_of(t / "private.json"), 0600u);

  fs::create_directories(t / "dotfiles");
  spill(t / "dotfiles/jov.toml", "old");
  fs::permissions(t / "dotfiles/jov.toml", static_cast<fs::perms>(0640));
  fs::create_symlink("dotfiles/jov.toml", t / "jov.toml");
  ASSERT_TRUE(write_file_atomic(t / "jov.toml", "new"));
  EXPECT_TRUE(fs::is_symlink(t / "jov.toml"));
  EXPECT_EQ(slurp(t / "dotfiles/jov.toml"), "new");
  EXPECT_EQ(mode_of(t / "dotfiles/jov.toml"), 0640u);
  EXPECT_EQ(entries_in(t / "dotfiles"), 1u);

  ASSERT_TRUE(write_file_atomic(t / "new/jov.lock", "v"));
  EXPECT_EQ(mode_of(t / "new/jov.lock"), 0644u);
  ::umask(old_mask);
}

// A failed write names the document the user knows, never the temporary sibling, and leaves no sibling behind.
TEST(Documents, FailedWriteNamesTheTarget) {
  TempDir t;
  spill(t / "jov.lock", "old");
  // A file size limit makes the write fail whoever runs the test (permission bits do not stop root).
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(t / "jov.lock", "more than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: failed to write " + (t / "jov.lock").string() + ": File too large");
  EXPECT_EQ(slurp(t / "jov.lock"), "old");
  EXPECT_EQ(entries_in(t.path()), 1u);
}

// A document larger than a later run could read back is refused by name before anything is written: the old
// document stays, and no temporary is left. The bytes are untouched zero pages, so that a document just past the
// ceiling costs neither memory nor a write.
TEST(Documents, ADocumentPastTheCeilingIsNotWritten) {
  TempDir t;
  const size_t size = kMaxDocumentBytes + 1;
  void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(pages), size);
  spill(t / "jov.toml", "old\n");
  spill(t / "mcp-config.json", "{}\n");
  const struct {
    fs::path shown;
    std::function<Result<void>()> write;
  } writers[] = {
      {t / "jov.toml", [&] { return write_project_document(t.path(), "jov.toml", huge); }},
      {t / "mcp-config.json", [&] { return write_file_atomic(t / "mcp-config.json", huge); }},
      {t / "new.json", [&] { return write_file_atomic(t / "new.json", huge); }},
  };
  for (const auto& w : writers) {
    auto r = w.write();
    ASSERT_FALSE(r) << w.shown;
    EXPECT_EQ(r.error().message(), "io: refusing to write " + w.shown.string() + ": it would be larger than 256 MiB");
  }
  ::munmap(pages, size);
  EXPECT_EQ(slurp(t / "jov.toml"), "old\n");
  EXPECT_EQ(slurp(t / "mcp-config.json"), "{}\n");
  EXPECT_EQ(entries_in(t.path()), 2u);
}

// Whole-file reads are sized from the file's length, and still read to the end where the length says nothing.
TEST(Documents, WholeFileReads) {
  TempDir t;
  const std::string big(300'000, 'b');
  EXPECT_EQ(*read_file(spill(t / "big", big)), big);
  EXPECT_EQ(*read_file(spill(t / "empty", "")), "");
  auto status = read_file("/proc/self/status");  // a length of 0, and yet some text
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  auto missing = read_file(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "io: failed to read " + (t / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(read_file_if_exists(t / "missing")->has_value());
}
