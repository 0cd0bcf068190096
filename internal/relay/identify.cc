// A new connection until its first line says what it is: an agent's control
// connection (hello) or a player's data connection (attach). On the
// data-path loops the TLS handshake and the wait for the line take no
// thread, so connections that never speak cost a descriptor each and
// nothing else.
#include "platform/datapath/join.h"
#include "platform/task/tasks.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"
#include "relay/relay.h"

namespace relay {

using protocol::Kind;

void Relay::identify(std::shared_ptr<platform::TcpConn> tcp, const Door::Ticket& ticket) {
  auto deadline = platform::After(kFirstLineTimeout);  // for the handshake and the first line
  platform::WhenReadable(tcp, deadline, [self = shared_from_this(), tcp, ticket, deadline](errors::Status readable) {
    if (!readable || !self->door_.Spoke(ticket)) {
      self->door_.Leave(ticket);
      tcp->Close();
      return;
    }
    self->secureOnLoop(tcp, ticket, deadline);
  });
}

void Relay::secureOnLoop(const std::shared_ptr<platform::TcpConn>& tcp, const Door::Ticket& ticket,
                         platform::Deadline deadline) {
  if (!opt_.TLS) return readFirstLineOnLoop(tcp, tcp, ticket, deadline);
  auto tls = opt_.TLS->Prepare(tcp);
  if (!tls) return notSecured(tcp, ticket, tls.error());
  platform::HandshakeOnLoop(platform::Context::Background(), deadline, *tls,
                            [self = shared_from_this(), tcp, tls = *tls, ticket, deadline](errors::Status shaken) {
                              if (!shaken) return self->notSecured(tcp, ticket, shaken.error());
                              self->readFirstLineOnLoop(tcp, tls, ticket, deadline);
                            });
}

void Relay::notSecured(const std::shared_ptr<platform::TcpConn>& tcp, const Door::Ticket& ticket,
                       const errors::Error& err) {
  door_.Leave(ticket);
  opt_.Logger->Log(logging::kWarn, "tls handshake failed", {{"err", err}});
  tcp->Close();
}

void Relay::readFirstLineOnLoop(const std::shared_ptr<platform::TcpConn>& tcp, platform::ConnPtr conn,
                                const Door::Ticket& ticket, platform::Deadline deadline) {
  auto reader = std::make_shared<platform::BufferedReader>(conn);
  platform::WhenLineReady(conn, reader, deadline,
                          [self = shared_from_this(), tcp, conn, reader, ticket](errors::Status ready) {
                            self->door_.Leave(ticket);
                            if (!ready) {
                              tcp->Close();
                              return;
                            }
                            self->firstLineReady(conn, reader);
                          });
}

// On the loop that read the line.
void Relay::firstLineReady(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader) {
  auto first = protocol::ReadMessage(*reader);
  if (!first) {
    conn->Close();
    return;
  }
  if (protocol::KindOf(first->Type) != Kind::kHello) return serveFirst(conn, reader, *first);
  // A control session waits on its agent for as long as it lasts: a thread
  // of its own, one per agent.
  auto started = platform::Go(
      [self = shared_from_this(), conn, reader, hello = *first] { self->serveFirst(conn, reader, hello); });
  if (!started) {
    opt_.Logger->Log(logging::kWarn, "cannot serve agent", {{"err", started.error()}});
    conn->Close();
  }
}

// Only a data connection's first steps may run on a loop: claiming the
// player, the reply and the PROXY header are small writes to a socket that
// has sent nothing else, which its send buffer takes at once.
void Relay::serveFirst(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                       const protocol::Message& first) {
  switch (protocol::KindOf(first.Type)) {
    case Kind::kHello: serveControl(conn, reader, first); break;
    case Kind::kAttach:
      serveData(conn, reader, first);  // the connection is the data path's now, or closed
      return;
    default: protocol::WriteMessage(*conn, ErrorLine(Refuse(protocol::code::kBadRequest, "expected hello or attach")));
  }
  conn->Close();
}

}  // namespace relay
