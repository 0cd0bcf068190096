/*
 * Finds the TCP socket beneath a connection and checks its unacknowledged bytes at intervals until
 * none remain or the deadline passes.
 */
#include "platform/linger.h"

#include <thread>

#include "platform/socket_ops.h"
#include "platform/tcp_conn.h"
#include "platform/tls.h"

namespace platform {

TcpConn* SocketOf(Conn& conn) {
  if (auto* tcp = dynamic_cast<TcpConn*>(&conn)) return tcp;
  if (auto* tls = dynamic_cast<TlsConn*>(&conn)) return tls->tcp().get();
  return nullptr;
}

bool AwaitingAck(Conn& conn) {
  TcpConn* tcp = SocketOf(conn);
  // Without a TCP socket there is nothing to wait for.
  return tcp != nullptr && sockets::Unacknowledged(tcp->native()) > 0;
}

void AwaitAck(Conn& conn, Deadline give_up) {
  while (AwaitingAck(conn) && Now() < give_up) std::this_thread::sleep_for(kLingerCheck);
}

}  // namespace platform
