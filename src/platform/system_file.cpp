#include "platform/system_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ombrel::platform {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes content to a fresh file beside `path` and renames it over `path`.
bool WriteAndRename(const std::string& path, std::string_view content, mode_t mode, uid_t uid,
                    gid_t gid) {
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  tmp.assign(name.data());
  bool ok = ::fchmod(fd, mode & 07777) == 0;
  // Only root can give the file away; anyone else already owns what they write.
  if (ok && ::geteuid() == 0) ok = ::fchown(fd, uid, gid) == 0;
  ok = ok && WriteAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must reach the disk before we report success.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

bool IsRunningAsAdmin() {
  return ::geteuid() == 0;
}

std::string HostsFilePath() {
  return "/etc/hosts";
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[4096];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > max_bytes) {
        ok = false;
        break;
      }
    }
    if (ok) result = std::move(text);
  }
  ::close(fd);
  return result;
}

ReplaceResult ReplaceFileContent(const std::string& link_path, std::string_view content,
                                 const std::string& backup_path) {
  // A hosts file may be a link into a folder that another tool manages:
  // replace the file it points to and keep the link.
  char* resolved = ::realpath(link_path.c_str(), nullptr);
  if (!resolved) return ReplaceResult::kMissing;
  const std::string path(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ReplaceResult::kMissing;
  if ((st.st_mode & S_IWUSR) == 0) return ReplaceResult::kReadOnly;
  const auto original = ReadWholeFile(path, static_cast<size_t>(st.st_size) + 1);
  if (!original) return ReplaceResult::kMissing;
  if (!WriteAndRename(backup_path, *original, st.st_mode, st.st_uid, st.st_gid))
    return ReplaceResult::kBackupFailed;
  if (!WriteAndRename(path, content, st.st_mode, st.st_uid, st.st_gid))
    return ReplaceResult::kWriteFailed;
  return ReplaceResult::kReplaced;
}

}  // namespace ombrel::platform
