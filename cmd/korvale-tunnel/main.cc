// korvale-tunnel: makes a local game server reachable through a public relay.
// The command line grows with the client; for now it reports its version.
#include <cstdio>
#include <cstring>

#include "version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", buildinfo::kVersion);
    return 0;
  }
  std::fprintf(stderr, "Usage of %s:\n  %s version\n\tprint the version and exit\n", argv[0], argv[0]);
  return argc == 1 ? 0 : 2;
}
