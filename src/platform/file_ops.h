#pragma once

#include <string>
#include <string_view>

namespace ombrel::platform {

bool FileExists(const std::string& path);
// Removes a file or link; true when it is gone afterwards (also when it never was).
bool RemoveFile(const std::string& path);

// Writes content to a temporary file beside path, flushes it to disk and
// renames it over path, so readers see the old file or the new one whole.
// 0 on success, else the system's error number (nothing at path changed).
int WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

// Creates path with content unless a file is there already, so that of two
// processes that create it at the same time one wins and the other reads the
// winner's. 0 on success, EEXIST when a file was there, else the system's
// error number (nothing at path changed).
int CreateFileOnce(const std::string& path, std::string_view content, unsigned mode);

// Puts the file at new_path in the place of path in one rename, after keeping
// a hard link (or, across file systems, a copy) of the old file as keep_path.
// 0 on success, else the system's error number; on failure path is unchanged.
int SwapInFile(const std::string& new_path, const std::string& path, const std::string& keep_path);

}  // namespace ombrel::platform
