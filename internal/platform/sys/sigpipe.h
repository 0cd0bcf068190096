// SIGPIPE: writes to a socket whose peer is gone must fail with an error, not
// kill the process. Our own sends pass MSG_NOSIGNAL, but the TLS library and
// splice(2) write without it, so the signal is ignored process-wide.
#pragma once

namespace platform {

// Sets SIGPIPE to be ignored; idempotent and thread-safe.
void IgnoreSigpipe();

}  // namespace platform
