/*
 * Polls the total that two peers have yet to acknowledge, sleeping between looks, until it reaches
 * zero or Linger's time runs out.
 */
#include "platform/datapath/linger.h"

#include <thread>

#include "platform/net/tcp_conn.h"
#include "platform/socket/socket_ops.h"
#include "platform/tls/tls.h"

namespace platform {

TcpConn* SocketOf(Conn& conn) {
  if (auto* tcp = dynamic_cast<TcpConn*>(&conn)) return tcp;
  if (auto* tls = dynamic_cast<TlsConn*>(&conn)) return tls->tcp().get();
  return nullptr;
}

size_t Unacknowledged(Conn& conn) {
  TcpConn* tcp = SocketOf(conn);
  return tcp != nullptr ? sockets::Unacknowledged(tcp->native()) : 0;
}

bool Linger::KeepWaiting(size_t unacked) {
  Deadline now = Now();
  if (unacked == 0 || now >= give_up_) return false;
  // The first nonzero total beats SIZE_MAX; after 500, another 500 leaves stalled_at_ alone, while
  // 400 moves it to 3s from now.
  if (unacked < unacked_) {  // progress: the peer is still taking bytes
    unacked_ = unacked;
    stalled_at_ = now + kLingerStall;
  }
  return now < stalled_at_;
}

void AwaitAcks(Conn& a, Conn* b) {
  Linger linger;
  // Both peers share one total, so progress by either prolongs the wait for both.
  while (linger.KeepWaiting(Unacknowledged(a) + (b != nullptr ? Unacknowledged(*b) : 0))) {
    std::this_thread::sleep_for(kLingerCheck);
  }
}

}  // namespace platform
