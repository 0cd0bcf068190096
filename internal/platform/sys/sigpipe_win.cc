#include "platform/sys/sigpipe.h"

namespace platform {

// Windows has no SIGPIPE: a send to a gone peer fails with an error.
void IgnoreSigpipe() {}

}  // namespace platform
