/*
 * Builds a connected socket pair by listening on a loopback port, dialling it and accepting until
 * the dialled socket's own connection turns up. The listener lives only as long as the call. The
 * test hook runs between listen and connect, the moment when another connection can get into the
 * queue first.
 */
#include "platform/socket/loopback_pair.h"

#include <chrono>

#include "platform/clock/time.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"

namespace platform {

namespace {

// A static inside the function is made on first use, so the hook can be set at any point of
// start-up.
std::function<void(uint16_t)>& listenHook() {
  static std::function<void(uint16_t)> hook;
  return hook;
}

errors::Error failure() { return sockets::Failure("loopback pair", sockets::LastError()); }

void noDelay(NativeSocket s) {
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

void SetLoopbackPairListenHookForTests(std::function<void(uint16_t port)> hook) { listenHook() = std::move(hook); }

errors::Result<std::pair<Socket, Socket>> LoopbackPair() {
  Socket listener(sockets::OpenStream(AF_INET));
  if (!listener.valid()) return errors::Fail(failure());
  // The zeroed port asks the system for a free one; getsockname below writes the chosen port back
  // into addr, which the connect then uses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of a few: a stranger's connection may come before ours.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::Fail(failure());
  }
  if (listenHook()) listenHook()(ntohs(addr.sin_port));
  Socket dialled(sockets::OpenStream(AF_INET));
  if (!dialled.valid()) return errors::Fail(failure());
  // A non-blocking connect may still be under way here, which is no failure.
  if (::connect(dialled.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 &&
      !sockets::WouldBlock(sockets::LastError())) {
    return errors::Fail(failure());
  }
  sockaddr_in mine{};
  socklen_t mine_len = sizeof mine;
  // The local address of our end is what the accepted socket must show as its peer.
  if (::getsockname(dialled.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return errors::Fail(failure());
  // The connection completes on loopback at once; the accept waits for it
  // briefly, and takes ours only.
  Deadline deadline = After(std::chrono::seconds(5));
  Socket accepted;
  while (!accepted.valid()) {
    auto waited = WaitSocket(listener.get(), Readiness::kReadable, {}, deadline);
    if (!waited) return errors::Fail(waited.error());
    // No wake events were passed, so anything but kReady means the deadline passed.
    if (*waited != WaitResult::kReady) {
      return errors::Fail(errors::Error::New(
          "loopback pair: the connection to itself did not arrive (is loopback blocked by a security product?)"));
    }
    SocketAddress peer;
    Socket taken(sockets::Accept(listener.get(), peer));
    if (!taken.valid()) continue;
    const auto* from = reinterpret_cast<const sockaddr_in*>(peer.get());
    // If we dialled from port 50001, a connection from 50002 does not match: taken drops it at the
    // end of this pass and the loop waits again.
    if (peer.family == AF_INET && from->sin_port == mine.sin_port && from->sin_addr.s_addr == mine.sin_addr.s_addr) {
      accepted = std::move(taken);
    }
  }
  noDelay(dialled.get());
  noDelay(accepted.get());
  return std::pair{std::move(dialled), std::move(accepted)};
}

}  // namespace platform
