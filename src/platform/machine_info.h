#pragma once

#include <cstddef>
#include <string>

namespace ombrel::platform {

// The machine's persistent identity (/etc/machine-id, or the D-Bus copy),
// without white space; "" when none can be read.
std::string ReadMachineKey();

// The host name. False with the errno value in *error when it cannot be read.
bool ReadHostName(std::string* name, int* error);

// The system's description of itself (/etc/os-release, else
// /usr/lib/os-release), at most kMaxOsReleaseBytes of it; "" when neither can
// be read.
inline constexpr size_t kMaxOsReleaseBytes = 16384;
std::string ReadOsRelease();

// The kernel's name and release ("Linux 6.1.0-18-amd64"); "" when unknown.
std::string ReadKernelName();

}  // namespace ombrel::platform
