// zuvolant: the program's entry.
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("zuvolant version 0.3.0");
    return 0;
  }
  std::puts("zuvolant: a personal AI agent.\n\nUsage:\n  zuvolant [command]\n");
  return 0;
}
