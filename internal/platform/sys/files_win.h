// Windows-only parts of the file functions, for tests.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Called, when set, each time a file operation finds the file held by
// another program, before it pauses to try again.
void SetFileHeldHook(std::function<void()> hook);

// The access list (SDDL) that a private file or folder is made with: wine
// keeps an access list of its own whatever a program asks for, so tests
// look here.
std::string PrivateAccessText(bool folder);

}  // namespace platform
