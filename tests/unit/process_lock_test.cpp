#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/process/process_lock.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"

using namespace jov::core;
namespace fs = std::filesystem;
using jov::test::ok;
using jov::test::TempDir;

namespace {

constexpr std::string_view kName = ".test.lock";

// What another process would get now when it tries the lock on the file the name leads to: 0 when it would
// get it, EWOULDBLOCK when someone holds it, ENOENT when there is no file.
int try_lock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

TEST(ProcessLock, HeldUntilReleasedAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path path = dir / std::string(kName);
  {
    ProcessLock lock = ok(ProcessLock::acquire(dir.path(), kName, {}));
    EXPECT_EQ(try_lock(path), EWOULDBLOCK);
    // Moving the lock keeps it held.
    ProcessLock moved = std::move(lock);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(try_lock(path), EWOULDBLOCK);
  }
  EXPECT_EQ(try_lock(path), ENOENT);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The holder removes the file as it lets go; the process that waited on it must not take the removed file for
// the lock, or a third process would lock a new file beside it and both would run.
TEST(ProcessLock, WaiterThatWakesOnARemovedFileLocksTheFileThatStandsThere) {
  TempDir dir;
  const fs::path path = dir / std::string(kName);
  auto first = std::make_optional(ok(ProcessLock::acquire(dir.path(), kName, {})));

  std::promise<fs::path> waits;
  int calls = 0;
  auto second = std::async(std::launch::async, [&] {
    return ProcessLock::acquire(dir.path(), kName, {.say = [&](const fs::path& shown, const LockHolders&) {
                                  if (++calls == 1) waits.set_value(shown);
                                }});
  });
  auto shown = waits.get_future();
  const bool waited = shown.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  first.reset();
  ASSERT_TRUE(waited);
  EXPECT_EQ(shown.get(), path);

  auto held = second.get();
  ASSERT_TRUE(jov::test::is_ok(held));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(try_lock(path), EWOULDBLOCK);
}

TEST(ProcessLock, DirectoryMadeForTheLockGoesWithItAndAnOwnOneStays) {
  TempDir root;
  const fs::path made = root / "host";
  ok(ProcessLock::acquire(made, kName, {})).release();
  EXPECT_FALSE(fs::exists(made));

  const fs::path own = root / "own";
  fs::create_directories(own);
  ok(ProcessLock::acquire(own, kName, {})).release();
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_empty(own));
}

// Whatever stands at the lock file's name other than a regular file is refused without blocking and without
// anything being created where a link points.
TEST(ProcessLock, RefusesWhatIsNotARegularFile) {
  struct Case {
    std::string what;
    std::string message;
  };
  for (const Case& c : {Case{"dangling link", "refusing to lock {}: it is a symbolic link"},
                        Case{"link to a file", "refusing to lock {}: it is a symbolic link"},
                        Case{"fifo", "refusing to lock {}: it is not a regular file"},
                        Case{"directory", "failed to open {}: Is a directory"}}) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path dir = root / "project";
    const fs::path decoy = root / "decoy";
    const fs::path path = dir / std::string(kName);
    fs::create_directories(dir);
    if (c.what == "dangling link") fs::create_symlink(decoy, path);
    if (c.what == "link to a file") {
      jov::test::spill(decoy, "keep");
      fs::create_symlink(decoy, path);
    }
    if (c.what == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (c.what == "directory") fs::create_directories(path);

    auto lock = ProcessLock::acquire(dir, kName, {});
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().message().find(fmt::format(fmt::runtime(c.message), path.string())), std::string::npos)
        << lock.error().message();
    if (c.what == "dangling link") {
      EXPECT_FALSE(fs::exists(decoy));
    }
    if (c.what == "link to a file") {
      EXPECT_EQ(jov::test::slurp(decoy), "keep");
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
}

}  // namespace
