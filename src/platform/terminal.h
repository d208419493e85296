#pragma once

#include <cstdio>

namespace ombrel::platform {

// Whether the descriptor is a terminal a person is watching, so that output
// meant for a person (a progress bar) stays out of pipes and files.
bool IsTerminal(int fd);

// Keeps standard output for the caller alone: returns a stream on what
// standard output was, and points descriptor 1 at the null device, so that
// console lines of shared code cannot mix into a document a script reads.
// Null (and nothing changed) when the descriptors cannot be arranged.
FILE* TakeStandardOutput();

}  // namespace ombrel::platform
