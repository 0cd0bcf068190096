// The TLS library's start, shared by everything that uses it.
#pragma once

#include <string>

namespace platform {

// Starts the TLS library once, before anything else uses it. On Windows it
// reads no configuration file: there is no system-wide crypto policy there,
// and a stray openssl.cnf (or OPENSSL_CONF) would change the program's TLS.
// Elsewhere it loads the system's configuration, the administrator's policy.
void InitTlsLibrary();

// Frees what the TLS library keeps for the calling thread (its error queue),
// for a thread about to end: freed only as the thread exits, it would still
// be held by a thread the process no longer waits for.
void ReleaseTlsThreadState();

// The reason of the oldest error the library queued on this thread, or
// fallback when there is none; the queue is cleared.
std::string TakeTlsErrorReason(const char* fallback);

}  // namespace platform
