#include "core/process/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/process/interrupt.hpp"

namespace jov::core {

namespace {

ssize_t write_descriptor(void* cookie, const char* data, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      // Nobody reads what is left: the run ends as on a signal, and the writer goes on as if it had been read.
      interrupt::broken_pipe();
      return static_cast<ssize_t>(size);
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(size);
}

// The streams put in place, and their descriptors.
std::FILE* g_out = nullptr;
std::FILE* g_err = nullptr;

std::FILE* stream_over(int fd, int buffering) {
  if (::fcntl(fd, F_GETFD) < 0) return nullptr;
  cookie_io_functions_t io{};
  io.write = write_descriptor;
  std::FILE* stream = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
  if (stream != nullptr) std::setvbuf(stream, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return stream;
}

}  // namespace

void guard_standard_streams() {
  if (std::FILE* out = stream_over(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF)) {
    std::fflush(stdout);
    stdout = g_out = out;
  }
  if (std::FILE* err = stream_over(STDERR_FILENO, _IONBF)) {
    std::fflush(stderr);
    stderr = g_err = err;
  }
}

int stream_descriptor(std::FILE* stream) {
  if (stream == nullptr) return -1;
  if (stream == g_out) return STDOUT_FILENO;
  if (stream == g_err) return STDERR_FILENO;
  return ::fileno(stream);
}

}  // namespace jov::core
