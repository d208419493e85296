#pragma once

#include <cstdio>

namespace ombrel::platform {

// Opens path for binary writing, truncated, readable and writable by the owner
// only (the file may hold credentials). Null with errno set on failure.
std::FILE* OpenOwnerOnlyForWrite(const char* path);

}  // namespace ombrel::platform
