// The socket calls whose spelling differs between systems, for the platform's
// own socket code (dial, connections, listener, resolver, TLS). Error codes
// are errno values on every system, so callers test EAGAIN, EINTR and the
// like alike. Include only from inside the platform folder (and from tests
// that need a raw socket).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

#include "errors/error.h"
#include "platform/socket/socket_address.h"
#include "platform/socket/socket.h"

namespace platform::sockets {

// The error of the last socket call on this thread, as an errno value.
int LastError();
// Clears it, before a call that may leave it untouched on failure.
void ClearError();
// A SystemError for a socket error code from LastError.
errors::Error Failure(std::string op, int code);
// Why a name lookup failed, from getaddrinfo's result (not 0), worded as the
// Linux resolver words it and starting in lower case; safe from any thread.
std::string LookupFailure(int status);
// The call would block (or, for connect, is under way): wait and retry.
bool WouldBlock(int code);

// A new non-blocking TCP socket that child processes do not inherit.
NativeSocket OpenStream(int family);
// Makes a socket from elsewhere (accepted) non-blocking.
errors::Status SetNonBlocking(NativeSocket s);
// The next connection waiting on a listening socket, non-blocking and not
// inherited, with its peer's address; kNoSocket when none (see LastError).
NativeSocket Accept(NativeSocket listener, SocketAddress& peer);

// The error a non-blocking connect ended with (SO_ERROR), 0 when none.
int ConnectError(NativeSocket s);

// recv and send; a negative result means see LastError. Send never raises a
// signal when the peer has gone.
long Receive(NativeSocket s, void* buf, size_t len);
long Send(NativeSocket s, const void* buf, size_t len);
// Ends the sending direction, or both.
int ShutdownSend(NativeSocket s);
int ShutdownBoth(NativeSocket s);
// Makes the socket's close a reset (a zero linger): what is queued is
// dropped, and the peer's next call fails.
int ResetOnClose(NativeSocket s);
// Bytes (and the FIN) sent or queued that the peer has not acknowledged yet;
// 0 once the connection is gone (reset, closed) or where the system cannot
// tell.
size_t Unacknowledged(NativeSocket s);
// Bytes received that nobody has read yet; 0 where the system cannot tell.
size_t Unread(NativeSocket s);

}  // namespace platform::sockets
