#pragma once

#include <string>

namespace ombrel::base {

// Appends a printf-style line to "log.txt" beside the executable. The first call
// of a run truncates the file, so every run starts a fresh log. Lines carry no
// time stamp. A file that cannot be opened loses the line and nothing else.
void AgentLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf to standard output.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the log goes. Tests point it at a temporary file before the first line;
// the next line after a change truncates the new file.
void SetAgentLogPath(const std::string& path);
std::string AgentLogPath();

}  // namespace ombrel::base
