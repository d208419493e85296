#pragma once

#include <string>

namespace ombrel::platform {

// Full path of the running executable ("" when it cannot be read).
std::string ExecutablePath();
// Directory of the running executable, without a trailing separator.
std::string ExecutableDir();
// Name of the executable file without its directory.
std::string ExecutableName();

// The C library's text for an errno value.
std::string ErrorText(int error);

// Gives the calling thread a short name for debuggers and ps (at most 15 chars).
void SetThreadName(const char* name);

}  // namespace ombrel::platform
