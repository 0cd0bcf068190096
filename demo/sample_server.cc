// korvale-sample-server: a stand-in game server for the demo and the
// end-to-end tests. It echoes every connection's bytes back and passes the
// end of the stream on, one thread per connection.
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/copy.h"
#include "platform/sigpipe.h"
#include "platform/tcp_listener.h"

int main(int argc, char** argv) {
  platform::IgnoreSigpipe();
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:25565";
  auto listener = platform::TcpListener::Listen(address);
  if (!listener) {
    std::string line = "korvale-sample-server: " + listener.error().Text() + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    return 1;
  }
  std::string ready = "listening on " + (*listener)->address() + "\n";
  [[maybe_unused]] auto n = ::write(1, ready.data(), ready.size());
  for (;;) {
    auto conn = (*listener)->Accept();
    if (!conn) {  // out of descriptors and the like: give the others time to end
      ::usleep(100'000);
      continue;
    }
    std::thread([c = *conn] {
      platform::Copy(*c, *c);
      c->CloseWrite();
      // Wait for the peer to finish too, then let go.
      std::byte sink[1];
      while (c->Read(sink)) {
      }
      c->Close();
    }).detach();
  }
}
