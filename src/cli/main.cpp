// Process entry of jov.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("jov " JOV_VERSION);
    return 0;
  }
  std::fputs("Usage: jov [OPTIONS] <COMMAND>\n", stderr);
  return 2;
}
