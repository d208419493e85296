#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ombrel::shell {

// What a version file says. major stays -1 until a file with a version line
// was read; a file for another application reads as 0.0.
struct ServerVersion {
  int major = -1;
  int minor = 0;
  char revision = 0;
};

// Reads a version file ("key=value" lines, keys in any letter case) into
// *version; lines it does not know are ignored.
void ParseVersionFile(std::string_view body, std::string_view app_name, ServerVersion* version);

// The application name of an executable path: its file name without the
// extension (leading dots skipped).
std::string AppNameFromPath(std::string_view path);

// Minutes until the next check after a check that answered with status (0:
// no answer at all). Quiet servers are asked again after 1, 2 and 3 minutes,
// then once per interval; any answer resets the count.
int NextWaitMinutes(int status, int* failures, int interval_minutes);

// An Ed25519 signature (64 bytes) of data by the PEM public key.
bool VerifySignature(std::string_view public_key_pem, std::string_view data,
                     std::string_view signature);

// What the key of the program's updates says about one release: the
// program's name, its version and the SHA-256 of the program file. The
// signature covers all three, so a signed release can be neither passed off
// as another version nor swapped for another program.
struct VersionStatement {
  std::string app_name;
  int major = 0;
  int minor = 0;
  char revision = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

enum class StatementCheck {
  kSigned,
  kNotSigned,     // no "signature=" line at its end
  kBadSignature,  // not this key's signature of the lines before it
  kIncomplete,    // signed, but without a name, a version or a SHA-256
};

// Reads a version file whose last line, "signature=", carries in
// hexadecimal the Ed25519 signature of every byte before that line.
StatementCheck ReadVersionStatement(std::string_view body, std::string_view public_key_pem,
                                    VersionStatement* statement);
const char* StatementCheckText(StatementCheck check);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// Whether version major.minor comes after than_major.than_minor.
bool IsNewerVersion(int major, int minor, int than_major, int than_minor);

struct UpdaterConfig {
  std::string server;  // host, optionally ":" port
  std::string product_path = "appupdates";
  std::string app_name;
  std::string platform = "linux";
  int major = 0;
  int minor = 0;
  bool automatic = false;
  int interval_minutes = 1440;
  // The program file an update replaces; the old one is kept beside it as
  // install_path + ".previous".
  std::string install_path;
  std::string public_key_pem;
  size_t max_program_bytes = 256u << 20;
  // GET: the status (0 when nothing came back); *body holds the whole body
  // only for a complete 2xx answer of at most limit bytes, else it is empty
  // and *complete false.
  std::function<int(const std::string& host, const std::string& path, size_t limit,
                    std::string* body, bool* complete)>
      get;
  // The updater's own log lines.
  std::function<void(const std::string& line)> log;
  // One wait step; 5 s in the agent.
  int64_t step_ms = 5000;
};

enum class UpdateOutcome {
  kInstalled,
  kDownloadFailed,
  kSignatureMissing,
  kBadSignature,
  kBadStatement,    // the version file is unsigned, tampered with or for another program
  kNotNewer,        // the release is the running version or an older one
  kNotConfirmed,    // the server now offers another version than the one confirmed
  kProgramChanged,  // the program is not the one its version file names
  kWriteFailed,
};

// Checks the update server's version file once a day for the life of the
// process, keeps the answer for the page's version negotiation, and installs
// a newer program when the page asks for it (or by itself when automatic).
class AppUpdater {
 public:
  explicit AppUpdater(UpdaterConfig config);
  // Stops the thread; an update being written finishes first.
  ~AppUpdater();
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  bool Start();

  // 0 and the server's version, or -1 while no signed version file has been
  // read.
  int GetServerAppVersion(int* major, int* minor, char* revision = nullptr) const;
  // The version this process runs (the installed one after an update).
  void GetCurrentVersion(int* major, int* minor) const;
  // 0 after asking to install version major.minor, which the user confirmed,
  // at the next wait step; -1 while no version file has been read.
  int RequestAppUpdate(int major, int minor);

  // One check of the version file; the status of the answer.
  int CheckVersion();
  // Downloads, verifies and installs the program the server offers, when it
  // is newer than the running one and, with `confirmed`, exactly that
  // version.
  UpdateOutcome DownloadAndInstall(std::optional<std::pair<int, int>> confirmed = std::nullopt);

 private:
  void Run();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // False when the updater is stopping.
  bool WaitStep();
  std::string FilePath(const char* file) const;

  UpdaterConfig config_;
  std::atomic<int> server_major_{-1};
  std::atomic<int> server_minor_{0};
  std::atomic<char> server_revision_{0};
  std::atomic<int> current_major_;
  std::atomic<int> current_minor_;
  std::atomic<bool> update_now_{false};
  std::mutex confirmed_mutex_;
  std::optional<std::pair<int, int>> confirmed_;  // the version the user confirmed
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ombrel::shell
