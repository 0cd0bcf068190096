// korvale-sample-server: a stand-in game server for the demo and the
// end-to-end tests. It echoes every connection's bytes back and passes the
// end of the stream on, one thread per connection.
#include <string>
#include <vector>

#include "platform/datapath/linger.h"
#include "platform/net/tcp_listener.h"
#include "platform/sys/output.h"
#include "platform/sys/sigpipe.h"
#include "platform/sys/system.h"
#include "platform/task/sleep.h"
#include "platform/task/tasks.h"

namespace {

// Writes back what it reads until the player ends its stream (or a call
// fails), then ends its own.
void echo(platform::TcpConn& conn) {
  std::vector<std::byte> buf(64 * 1024);
  while (auto n = conn.Read(buf)) {
    if (!conn.Write(std::span(buf.data(), *n))) return;
  }
  conn.CloseWrite();
}

}  // namespace

int main(int argc, char** argv) {
  platform::EnsureStandardDescriptors();
  platform::IgnoreSigpipe();
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:25565";
  auto listener = platform::TcpListener::Listen(address);
  if (!listener) {
    platform::WriteAll(2, "korvale-sample-server: " + listener.error().Text() + "\n");
    return 1;
  }
  platform::WriteAll(1, "listening on " + (*listener)->address() + "\n");
  for (;;) {
    auto conn = (*listener)->Accept();
    if (!conn) {  // out of descriptors and the like: give the others time to end
      platform::SleepFor(platform::Context::Background(), std::chrono::milliseconds(100));
      continue;
    }
    // Detached: each echo ends when its player does.
    auto started = platform::Go([c = *conn] {
      echo(*c);
      // Wait for the peer to finish too, and to have every byte, then let go.
      std::byte sink[1];
      while (c->Read(sink)) {
      }
      platform::AwaitAcks(*c);
      c->Close();
    });
    if (!started) (*conn)->Close();  // no thread for it: the player is let go
  }
}
