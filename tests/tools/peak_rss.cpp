// jov_peak_rss REPORT PROGRAM [ARG...]: runs the program as its child and writes the child's peak resident memory
// (KiB) to the file REPORT, then exits as the child did (128 + the signal number when it was killed).
//
// A program started straight from a large process (a test holding its fixtures, a benchmark holding a 300 MiB file)
// is reported with that process's memory as its own peak: the kernel counts the memory a child had before it
// replaced itself with the program. Started from this small program instead, it is measured alone. Built without
// the sanitizers, so that it stays small.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: jov_peak_rss REPORT PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(child, &status, 0, &usage) < 0)
    if (errno != EINTR) return 127;
  if (std::FILE* report = std::fopen(argv[1], "w")) {
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    std::fclose(report);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
