// The build's version text: the short source revision, "-dirty" when the tree
// had uncommitted changes, "unknown" outside a git checkout.
#pragma once

namespace buildinfo {
extern const char* const kVersion;
}
