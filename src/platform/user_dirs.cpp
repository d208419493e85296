#include "platform/user_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace ombrel::platform {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AbsoluteFromEnv(const char* name) {
  std::string value = GetEnv(name);
  return (!value.empty() && value[0] == '/') ? value : std::string();
}

}  // namespace

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = AbsoluteFromEnv("HOME");
  if (!home.empty()) return home;
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string UserRuntimeDir() {
  std::string dir = AbsoluteFromEnv("XDG_RUNTIME_DIR");
  if (!dir.empty() && IsDirectory(dir)) return dir;
  const uid_t uid = getuid();
  dir = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return dir;
  std::string tmp = AbsoluteFromEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  dir = tmp + "/ombrel-" + std::to_string(uid);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // A folder someone else made under that name could hold a lock that is not
  // ours; lstat so a link to another folder does not pass either.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return {};
  return dir;
}

std::string XdgConfigHome() {
  std::string dir = AbsoluteFromEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string XdgStateHome() {
  std::string dir = AbsoluteFromEnv("XDG_STATE_HOME");
  if (!dir.empty()) return dir;
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.local/state";
}

std::string NetworkNamespaceId() {
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool IsWritableDirectory(const std::string& path) {
  return IsDirectory(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(path);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipe_fds[2] = {-1, -1};
  if (output && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    if (output) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (output) {
      dup2(pipe_fds[1], 1);
      dup2(pipe_fds[1], 2);
    } else {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (output) {
    close(pipe_fds[1]);
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf.data(), buf.size());
      if (n > 0) {
        // A chatty program must not grow the agent without bound.
        if (output->size() < 65536) output->append(buf.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ombrel::platform
