// A drop deletes a file jov set aside only when no other process holds it open for writing, and only when it is
// still what the judge saw; what it refuses stays where it is. The holders are real processes (a shell that opened
// the file and waits), as an editor or a shell that opened the file before jov set it aside would be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/drop.hpp"
#include "core/base/fs.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace jov::core {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spill;

const char* found_name(DropFound found) {
  switch (found) {
    case DropFound::Dropped: return "Dropped";
    case DropFound::Held: return "Held";
    case DropFound::Changed: return "Changed";
    case DropFound::Failed: return "Failed";
  }
  return "?";
}

// A shell that opens `file` with the redirection `open` (say `3>>`) as descriptor 3, says so, and keeps it open
// until it is let go.
class Holder {
 public:
  Holder(const fs::path& dir, const fs::path& file, const std::string& open)
      : ready_(dir / ".ready"), stop_(dir / ".stop") {
    test::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", fmt::format("exec {}'{}' && : > '{}' && while [ ! -e '{}' ]; do sleep 0.01; done", open,
                                   file.string(), ready_.string(), stop_.string())};
    spec.timeout = std::chrono::seconds(120);
    child_ = std::async(std::launch::async, [spec] { return test::run_process(spec); });
    while (!fs::exists(ready_) && child_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
  }
  ~Holder() {
    spill(stop_, "");
    child_.get();
    fs::remove(ready_);
    fs::remove(stop_);
  }

 private:
  fs::path ready_;
  fs::path stop_;
  std::future<test::ProcessResult> child_;
};

struct Aside {
  test::TempDir dir;
  UniqueFd fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  fs::path file = dir / "r.md";
  JudgedIdentity judge() const {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return JudgedIdentity::of(st);
  }
};

// Another process holding the file open for writing keeps it; one that only reads it does not. Either way the
// drop's own open is gone after it: a writer that opens the file next is not kept waiting.
TEST(DropUnheld, AFileAnotherProcessHoldsOpenForWritingStays) {
  const struct {
    const char* holder;
    const char* open;
    DropFound found;
  } cases[] = {
      {"an appender", "3>>", DropFound::Held},
      {"a writer", "3<>", DropFound::Held},
      {"a reader", "3<", DropFound::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    Aside aside;
    spill(aside.file, "jov's\n");
    const JudgedIdentity judged = aside.judge();
    {
      Holder holder(aside.dir.path(), aside.file, c.open);
      const DropOutcome outcome = drop_unheld(aside.fd.get(), "r.md", judged);
      EXPECT_STREQ(found_name(outcome.found), found_name(c.found));
      EXPECT_EQ(fs::exists(aside.file), c.found == DropFound::Held);
    }
    // Nobody holds it any more: it goes.
    const DropOutcome again = drop_unheld(aside.fd.get(), "r.md", std::nullopt);
    EXPECT_STREQ(found_name(again.found), "Dropped");
    EXPECT_FALSE(fs::exists(aside.file));
  }
}

// What changed since the judge saw it stays; what is still as judged, or already gone, or not a file, goes.
TEST(DropUnheld, OnlyWhatTheJudgeSawGoes) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> after_judge;
    bool judged;
    DropFound found;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, true, DropFound::Dropped},
      {"unchanged, nothing judged", [](const fs::path&) {}, false, DropFound::Dropped},
      {"appended to", [](const fs::path& f) { spill(f, "jov's\nEDIT\n"); }, true, DropFound::Changed},
      {"rewritten, same size, its time put back",
       [](const fs::path& f) {
         struct stat st {};
         ::stat(f.c_str(), &st);
         spill(f, "mine!\n");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, f.c_str(), times, 0);
       },
       true, DropFound::Changed},
      {"saved over by another file",
       [](const fs::path& f) {
         spill(f.string() + ".swp", "jov's\n");
         fs::rename(f.string() + ".swp", f);
       },
       true, DropFound::Changed},
      {"gone", [](const fs::path& f) { fs::remove(f); }, true, DropFound::Dropped},
      {"a symbolic link now",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(spill(f.parent_path().parent_path() / (f.parent_path().filename().string() + ".decoy"),
                                  "decoy\n"),
                            f);
       },
       true, DropFound::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Aside aside;
    spill(aside.file, "jov's\n");
    const JudgedIdentity judged = aside.judge();
    c.after_judge(aside.file);
    const bool before = fs::exists(fs::symlink_status(aside.file));
    const DropOutcome outcome =
        drop_unheld(aside.fd.get(), "r.md", c.judged ? std::optional(judged) : std::nullopt);
    EXPECT_STREQ(found_name(outcome.found), found_name(c.found));
    EXPECT_EQ(fs::exists(fs::symlink_status(aside.file)), before && c.found != DropFound::Dropped);
    if (c.found == DropFound::Changed) {
      EXPECT_NE(slurp(aside.file), "");
    }
    // A link goes, never what it points at.
    const fs::path decoy = aside.dir.path().string() + ".decoy";
    if (fs::exists(decoy)) {
      EXPECT_EQ(slurp(decoy), "decoy\n");
      fs::remove(decoy);
    }
  }
}

// An unlink that fails says why, and leaves the file.
TEST(DropUnheld, AFailedUnlinkSaysWhy) {
  Aside aside;
  spill(aside.file, "jov's\n");
  DropOutcome outcome;
  {
    const test::Immutable fixed(aside.file);
    if (!fixed.ok()) GTEST_SKIP() << "no immutable files here";
    // The flag changes the file's change time: judged as it stands now.
    outcome = drop_unheld(aside.fd.get(), "r.md", aside.judge());
  }
  EXPECT_STREQ(found_name(outcome.found), "Failed");
  EXPECT_EQ(outcome.error, EPERM);
  EXPECT_EQ(slurp(aside.file), "jov's\n");
}

// The first line of a trace that holds `needle`; empty when none does.
std::string line_of(const std::string& trace, std::string_view needle) {
  const size_t at = trace.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = trace.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return trace.substr(from, trace.find('\n', at) - from);
}

// The drop of one file by a program of its own (tests/tools/drop_one.cpp) under strace, the fault `inject` put on
// its `syscall` calls; `judged`: what the judge saw. Its outcome as it prints it.
test::ProcessSpec drop_under_strace(const Aside& aside, const std::string& syscall, const std::string& inject,
                                    const std::optional<JudgedIdentity>& judged, const fs::path& trace) {
  test::ProcessSpec spec;
  spec.program = "/usr/bin/strace";
  spec.args = {"-f", "-qq", "-o", trace.string(), "-e", "trace=" + syscall};
  if (!inject.empty()) spec.args.insert(spec.args.end(), {"-e", "inject=" + syscall + ":" + inject});
  spec.args.insert(spec.args.end(), {JOV_DROP_ONE_PATH, aside.dir.path().string(), "r.md"});
  if (judged)
    for (const long long n : {static_cast<long long>(judged->device), static_cast<long long>(judged->inode),
                              static_cast<long long>(judged->size), static_cast<long long>(judged->mtime_ns),
                              static_cast<long long>(judged->ctime_ns)})
      spec.args.push_back(std::to_string(n));
  spec.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  spec.timeout = std::chrono::seconds(120);
  return spec;
}

// Where the file system gives no lease (EINVAL), or jov may not take one (EACCES: not the owner and no CAP_LEASE),
// only the look at what the judge saw guards the drop: a change since the judge still keeps the file, but a writer
// that changed nothing yet can't be seen, and the file goes (the limit the README names). Injected, as no file
// system without leases is at hand here.
TEST(DropUnheld, WithoutALeaseOnlyWhatTheJudgeSawDecides) {
  if (!test::can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  const struct {
    const char* what;
    const char* error;
    bool holder;
    bool change;
    const char* found;
  } cases[] = {
      {"no leases here, unchanged", "EINVAL", false, false, "Dropped"},
      {"no leases here, changed since the judge", "EINVAL", false, true, "Changed"},
      {"no leases here, a writer holds it, changed", "EINVAL", true, true, "Changed"},
      {"no leases here, a writer holds it, nothing written yet", "EINVAL", true, false, "Dropped"},
      {"no right to a lease, changed since the judge", "EACCES", false, true, "Changed"},
      {"no right to a lease, unchanged", "EACCES", false, false, "Dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Aside aside;
    spill(aside.file, "jov's\n");
    const JudgedIdentity judged = aside.judge();
    if (c.change) spill(aside.file, "jov's\nEDIT\n");
    std::optional<Holder> holder;
    if (c.holder) holder.emplace(aside.dir.path(), aside.file, "3>>");
    const fs::path trace = aside.dir.path().string() + ".trace";
    const test::ProcessResult run =
        test::run_process(drop_under_strace(aside, "fcntl", fmt::format("error={}", c.error), judged, trace));
    holder.reset();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(c.found) + "\n") << slurp(trace);
    // The lease was asked for, and refused as injected.
    EXPECT_NE(line_of(slurp(trace), "F_SETLEASE, F_WRLCK)").find(fmt::format("= -1 {} ", c.error)), std::string::npos)
        << slurp(trace);
    EXPECT_EQ(fs::exists(aside.file), std::string(c.found) != "Dropped");
    fs::remove(trace);
  }
}

// Someone who opens a leased file breaks the lease, and the kernel tells the holder with SIGIO, whose default action
// ends a process. The drop is held (SIGSTOP) just after it took its lease, while a shell opens the file for writing:
// that open waits for the lease, the break's signal comes, and the drop goes on to its end.
TEST(DropUnheld, ALeaseBrokenDuringTheDropEndsNothing) {
  if (!test::can_trace()) GTEST_SKIP() << "strace can't trace a child here";
  // The call that takes the lease, counted among the program's fcntl calls in a drop of a twin.
  int lease_call = 0;
  {
    Aside twin;
    spill(twin.file, "jov's\n");
    const fs::path trace = twin.dir.path().string() + ".trace";
    EXPECT_EQ(test::run_process(drop_under_strace(twin, "fcntl", "", std::nullopt, trace)).out,
              "Dropped\n");
    std::istringstream lines(slurp(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("fcntl(") == std::string::npos) continue;
      ++lease_call;
      if (line.find("F_SETLEASE, F_WRLCK") != std::string::npos) break;
    }
    fs::remove(trace);
  }
  Aside aside;
  spill(aside.file, "jov's\n");
  const fs::path trace = aside.dir.path().string() + ".trace";
  auto drop = std::async(std::launch::async, [&] {
    return test::run_process(
        drop_under_strace(aside, "fcntl", fmt::format("signal=STOP:when={}", lease_call), std::nullopt, trace));
  });
  auto stopped = [&] { return slurp(trace).find("--- stopped by SIGSTOP ---") != std::string::npos; };
  while (!stopped() && drop.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_TRUE(stopped()) << slurp(trace);
  EXPECT_NE(line_of(slurp(trace), "F_SETLEASE, F_WRLCK)").find(" = 0"), std::string::npos) << slurp(trace);
  const pid_t pid = std::stoi(slurp(trace));
  test::ProcessSpec writer;
  writer.program = "/bin/sh";
  writer.args = {"-c", fmt::format("exec 3>>'{}' && echo EDIT >&3", aside.file.string())};
  writer.timeout = std::chrono::seconds(120);
  auto wrote = std::async(std::launch::async, [writer] { return test::run_process(writer); });
  // The writer's open broke the lease: the kernel shows it breaking.
  const std::string breaking = fmt::format("LEASE  BREAKING  UNLCK {} ", pid);
  while (slurp("/proc/locks").find(breaking) == std::string::npos &&
         wrote.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  EXPECT_NE(slurp("/proc/locks").find(breaking), std::string::npos) << slurp("/proc/locks");
  ::kill(pid, SIGCONT);
  const test::ProcessResult dropped = drop.get();
  EXPECT_FALSE(dropped.signaled) << dropped.status << "\n" << slurp(trace);
  EXPECT_EQ(dropped.out, "Dropped\n") << dropped.err;
  EXPECT_EQ(wrote.get().status, 0);
}

}  // namespace
}  // namespace jov::core
