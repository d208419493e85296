#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ombrel::platform {
namespace {

int WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int CopyFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  fstat(in, &st);
  unlink(to.c_str());
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int e = errno;
    close(in);
    return e;
  }
  char buf[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    error = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)));
    if (error) break;
  }
  if (!error && fsync(out) != 0) error = errno;
  close(out);
  close(in);
  if (error) unlink(to.c_str());
  return error;
}

// Writes content, flushed to disk and with its mode, to a new file beside
// path (named in *temp); nothing is left behind on failure.
int WriteTempBeside(const std::string& path, std::string_view content, unsigned mode,
                    std::string* temp) {
  *temp = path + ".XXXXXX";
  const int fd = mkostemp(temp->data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = WriteAll(fd, content);
  if (!error && fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
  if (!error && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  if (error) unlink(temp->c_str());
  return error;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

int WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  std::string temp;
  int error = WriteTempBeside(path, content, mode, &temp);
  if (error) return error;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    unlink(temp.c_str());
  }
  return error;
}

int CreateFileOnce(const std::string& path, std::string_view content, unsigned mode) {
  std::string temp;
  int error = WriteTempBeside(path, content, mode, &temp);
  if (error) return error;
  // A link, unlike a rename, never replaces what is there: the file appears
  // whole and only once.
  if (link(temp.c_str(), path.c_str()) != 0) error = errno;
  unlink(temp.c_str());
  return error;
}

int SwapInFile(const std::string& new_path, const std::string& path, const std::string& keep_path) {
  unlink(keep_path.c_str());
  if (link(path.c_str(), keep_path.c_str()) != 0) {
    if (errno == ENOENT) return ENOENT;
    if (const int error = CopyFile(path, keep_path)) return error;
  }
  if (rename(new_path.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

}  // namespace ombrel::platform
