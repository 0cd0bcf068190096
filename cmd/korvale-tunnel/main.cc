// korvale-tunnel: makes a local game server reachable through a public relay.
#include <cstdlib>
#include <string>
#include <vector>

#include "front_end.h"
#include "platform/sys/output.h"
#include "platform/sys/sigpipe.h"
#include "platform/sys/system.h"
#include "platform/tls/tls_library.h"

int main(int argc, char** argv) {
  platform::EnsureStandardDescriptors();
  platform::PrepareConsole();
  platform::InitTlsLibrary();
  platform::IgnoreSigpipe();
  platform::RaiseOpenFileLimit();
  int status = frontend::Main(platform::CommandLineArguments(argc, argv));
  // Data connections may still be copying on their own threads: end the
  // process here rather than run static destructors under them. Every line
  // went out unbuffered, but a console's may still be queued: they get a
  // moment (not forever: the console may be blocked).
  platform::FlushOutput(std::chrono::seconds(2));
  std::_Exit(status);
}
