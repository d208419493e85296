#pragma once

#include <cstdint>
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

// The calling thread's last error of a system call, as the system numbers it
// (what logs show as "Error %d"); socket calls included.
int LastOsError();
void SetLastOsError(int error);

// Processor time the process has used so far, user and system together, in
// microseconds.
int64_t ProcessCpuTimeUs();

// Sets an environment variable for this process (and the children it starts).
// False when the system refuses it.
bool SetEnv(const char* name, const char* value);

// Creates a new directory, readable by the owner only, under the system's
// temporary folder; its name starts with `prefix`. "" on failure.
std::string MakeTempDir(const std::string& prefix);

// Gives the calling thread a short name for debuggers and ps (at most 15 chars).
void SetThreadName(const char* name);

}  // namespace ombrel::platform
