// The test binaries are linked with `--wrap=fork`: every fork() in test code comes here. A test process that has
// threads (a fake server's, the time limit's) must not fork: the child inherits only the calling thread, but every
// lock the others held at that moment (the sanitizers' allocator among them) stays taken in it for ever, and the
// child can hang. Such a fork is refused loudly; start the child with exec instead (posix_spawn, run_process).
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

extern "C" pid_t __real_fork();

namespace {

int thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

}  // namespace

extern "C" pid_t __wrap_fork() {
  if (const int threads = thread_count(); threads != 1) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "fork() in a test process with %d threads (%s.%s): the child can hang on a lock another "
                         "thread held; start it with exec (posix_spawn) instead\n",
                 threads, test != nullptr ? test->test_suite_name() : "?", test != nullptr ? test->name() : "?");
    std::fflush(stderr);
    std::abort();
  }
  return __real_fork();
}
