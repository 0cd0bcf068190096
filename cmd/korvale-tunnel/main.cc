// korvale-tunnel: makes a local game server reachable through a public relay.
#include <string>
#include <vector>

#include "front_end.h"
#include "platform/sigpipe.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  platform::IgnoreSigpipe();
  platform::RaiseOpenFileLimit();
  return cli::Main(std::vector<std::string>(argv, argv + argc));
}
