#pragma once

#include <string>

namespace ombrel::platform {

// The machine's persistent identity (/etc/machine-id, or the D-Bus copy),
// without white space; "" when none can be read.
std::string ReadMachineKey();

// The host name. False with the errno value in *error when it cannot be read.
bool ReadHostName(std::string* name, int* error);

}  // namespace ombrel::platform
