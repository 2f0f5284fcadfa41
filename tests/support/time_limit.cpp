// Every test runs under a time limit: one that runs past it is named on standard error and its process ends, so
// that a hang fails with the test's name instead of holding the whole run. The limit is JOV_TEST_TIME_LIMIT seconds
// (default 300), far above what any test takes. Compiled into each test binary, where it registers itself.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Shared with the watcher thread and never freed: the watcher outlives the test framework's objects at exit.
struct Watch {
  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  std::string running;  // empty between tests
  std::chrono::steady_clock::time_point deadline;
};

// Held by a global pointer: never freed, and never reported as a leak.
Watch* the_watch() {
  static Watch* const watch = new Watch;
  return watch;
}

std::chrono::seconds limit() {
  const char* text = std::getenv("JOV_TEST_TIME_LIMIT");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 300);
}

void watch(Watch& w) {
  std::unique_lock lock(w.mu);
  for (;;) {
    if (w.running.empty()) {
      w.changed.wait(lock);
      continue;
    }
    w.changed.wait_until(lock, w.deadline);
    if (!w.running.empty() && std::chrono::steady_clock::now() >= w.deadline) {
      std::fprintf(stderr, "\n%s ran past its time limit of %lld s: stopping the test binary\n", w.running.c_str(),
                   static_cast<long long>(limit().count()));
      std::fflush(stderr);
      ::_exit(124);
    }
  }
}

class TimeLimit : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    std::unique_lock lock(watch_->mu);
    if (!watch_->started) {
      // The watcher blocks every signal, so that a signal a test sends its own process reaches the test's thread.
      sigset_t all, saved;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &saved);
      std::thread([w = watch_] { watch(*w); }).detach();
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      watch_->started = true;
    }
    watch_->running = std::string(info.test_suite_name()) + "." + info.name();
    watch_->deadline = std::chrono::steady_clock::now() + limit();
    watch_->changed.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::unique_lock lock(watch_->mu);
    watch_->running.clear();
    watch_->changed.notify_all();
  }

 private:
  Watch* watch_ = the_watch();
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit);
  return true;
}();

}  // namespace
