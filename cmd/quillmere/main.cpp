// The quillmere executable. Until the daemon's start-up exists it only answers -version.
#include <cstdio>
#include <cstring>

#include "util/crash.h"

int main(int argc, char** argv) {
  qm::InstallCrashHandler();
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-version") == 0 || std::strcmp(arg, "--version") == 0) {
      std::printf("quillmere %s\n", QM_VERSION);
      return 0;
    }
    std::fprintf(stderr, "unknown option %s\n", arg);
    return 2;
  }
  std::printf("quillmere %s\n", QM_VERSION);
  return 0;
}
