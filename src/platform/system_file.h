#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::platform {

// Whether the process runs with the rights to change system files (effective
// user root here).
bool IsRunningAsAdmin();

// Where the system keeps its host name table.
std::string HostsFilePath();

// The whole file when it exists, is a regular file and is at most max_bytes
// long; nullopt otherwise.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);

enum class ReplaceResult { kReplaced, kMissing, kReadOnly, kBackupFailed, kWriteFailed };

// Replaces an existing file's content so that readers see either the old or
// the new content whole, never a mix: the new content goes to a temporary file
// beside it, with the original's mode and owner, is flushed to disk and then
// renamed over the original. The original content is first saved whole as
// backup_path (replaced the same way). A missing file is never created, and a
// file without its owner's write permission is left alone. When path is a
// symbolic link, the file it points to is replaced and the link kept.
ReplaceResult ReplaceFileContent(const std::string& path, std::string_view content,
                                 const std::string& backup_path);

}  // namespace ombrel::platform
