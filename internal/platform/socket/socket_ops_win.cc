#include "platform/socket/socket_ops.h"

#include <mstcpip.h>

#include <cerrno>

#include "platform/socket/socket_options.h"
#include "platform/sys/text_win.h"

namespace platform {
namespace {

// Winsock codes with an errno twin, so that shared code tests one set and
// the texts are those of every other build.
struct Mapped {
  int wsa, code;
};
constexpr Mapped kMapped[] = {
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAEINTR, EINTR},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETRESET, ENETRESET},
    {WSAESHUTDOWN, EPIPE},
    {WSAENOTCONN, ENOTCONN},
    {WSAEMFILE, EMFILE},
    {WSAENOBUFS, ENOBUFS},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEINVAL, EINVAL},
    {WSAENOTSOCK, ENOTSOCK},
};

// Winsock is started once, before anything in the process uses a socket.
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
const Winsock winsock;

}  // namespace

void CloseSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

errors::Status SetStreamOptions(NativeSocket s) {
  BOOL on = TRUE;
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = static_cast<ULONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveIdle).count());
  keepalive.keepaliveinterval = 1000;
  DWORD returned = 0;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return errors::Fail(sockets::Failure("setsockopt", sockets::LastError()));
  }
  return {};
}

namespace sockets {

int LastError() {
  int wsa = ::WSAGetLastError();
  for (const Mapped& m : kMapped) {
    if (m.wsa == wsa) return m.code;
  }
  return wsa;
}

void ClearError() { ::WSASetLastError(0); }

errors::Error Failure(std::string op, int code) {
  for (const Mapped& m : kMapped) {
    if (m.code == code) return errors::FromErrno(std::move(op), code);
  }
  return errors::Error::Make<errors::SystemError>(std::move(op), code, SystemMessage(static_cast<DWORD>(code)));
}

std::string LookupFailure(int status) {
  // getaddrinfo's results here are WSA codes; the library's gai_strerror
  // words them differently, keeps them in one buffer for every thread, and
  // has no text for some.
  struct Reason {
    int wsa;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {WSAHOST_NOT_FOUND, "name or service not known"},
      {WSATRY_AGAIN, "temporary failure in name resolution"},
      {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
      {WSANO_DATA, "no address associated with hostname"},
      {WSATYPE_NOT_FOUND, "servname not supported for ai_socktype"},
      {WSAEAFNOSUPPORT, "ai_family not supported"},
      {WSAESOCKTNOSUPPORT, "ai_socktype not supported"},
      {WSAEINVAL, "bad value for ai_flags"},
      {WSA_NOT_ENOUGH_MEMORY, "memory allocation failure"},
  };
  for (const Reason& r : kReasons) {
    if (r.wsa == status) return r.text;
  }
  return SystemMessage(static_cast<DWORD>(status));
}

bool WouldBlock(int code) { return code == EWOULDBLOCK || code == EINPROGRESS || code == EAGAIN; }

NativeSocket OpenStream(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return s;
}

errors::Status SetNonBlocking(NativeSocket s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return errors::Fail(Failure("ioctlsocket", LastError()));
  return {};
}

NativeSocket Accept(NativeSocket listener, SocketAddress& peer) {
  int len = sizeof peer.storage;
  SOCKET s = ::accept(listener, peer.get(), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  peer.length = static_cast<uint32_t>(len);
  peer.family = peer.get()->sa_family;
  return s;
}

int ConnectError(NativeSocket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return LastError();
  if (err == 0) return 0;
  ::WSASetLastError(err);
  return LastError();
}

long Receive(NativeSocket s, void* buf, size_t len) {
  int n = static_cast<int>(len > INT_MAX ? INT_MAX : len);
  return ::recv(s, static_cast<char*>(buf), n, 0);
}

long Send(NativeSocket s, const void* buf, size_t len) {
  int n = static_cast<int>(len > INT_MAX ? INT_MAX : len);
  return ::send(s, static_cast<const char*>(buf), n, 0);
}

int ShutdownSend(NativeSocket s) { return ::shutdown(s, SD_SEND); }
int ShutdownBoth(NativeSocket s) { return ::shutdown(s, SD_BOTH); }

int ResetOnClose(NativeSocket s) {
  linger hard{1, 0};
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// Winsock has no count of unacknowledged bytes to read (SIO_TCP_INFO gives
// totals, not the send queue): nothing is waited for, and a close hands the
// queue to the system as before.
size_t Unacknowledged(NativeSocket) { return 0; }

size_t Unread(NativeSocket s) {
  u_long waiting = 0;
  if (::ioctlsocket(s, FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

}  // namespace sockets
}  // namespace platform
