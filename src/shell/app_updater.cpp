#include "shell/app_updater.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "base/text_case.h"
#include "platform/file_ops.h"

namespace ombrel::shell {
namespace {

int LeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value < 1'000'000'000) value = value * 10 + (text[i] - '0');
  }
  return static_cast<int>(negative ? -value : value);
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

void ParseVersionFile(std::string_view body, std::string_view app_name, ServerVersion* version) {
  // A body with a zero in it ends there, as the text it was meant to be.
  if (size_t nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
  while (!body.empty()) {
    size_t end = body.find_first_of("\r\n");
    std::string_view line = body.substr(0, end);
    if (base::StartsWithNoCase(line, "appname=")) {
      std::string_view value = SkipBlanks(line.substr(8));
      if (!base::StartsWithNoCase(value, app_name)) {
        version->major = 0;
        version->minor = 0;
        version->revision = 0;
        return;
      }
    } else if (base::StartsWithNoCase(line, "majorversion=")) {
      version->major = LeadingInt(line.substr(13));
    } else if (base::StartsWithNoCase(line, "minorversion=")) {
      version->minor = LeadingInt(line.substr(13));
    } else if (base::StartsWithNoCase(line, "revision=")) {
      std::string_view value = SkipBlanks(line.substr(9));
      if (!value.empty() && std::isalpha(static_cast<unsigned char>(value[0])))
        version->revision = value[0];
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end);
    while (!body.empty() && (body[0] == '\r' || body[0] == '\n')) body.remove_prefix(1);
  }
}

std::string AppNameFromPath(std::string_view path) {
  if (size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos)
    path = path.substr(slash + 1);
  while (!path.empty() && path[0] == '.') path.remove_prefix(1);
  if (size_t dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

int NextWaitMinutes(int status, int* failures, int interval_minutes) {
  if (status != 0) {
    *failures = 0;
    return interval_minutes;
  }
  if (*failures < 3) return ++*failures;
  return interval_minutes;
}

bool VerifySignature(std::string_view public_key_pem, std::string_view data,
                     std::string_view signature) {
  if (signature.size() != 64 || public_key_pem.empty()) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

AppUpdater::AppUpdater(UpdaterConfig config)
    : config_(std::move(config)), current_major_(config_.major), current_minor_(config_.minor) {
  if (config_.interval_minutes < 1) config_.interval_minutes = 1440;
}

AppUpdater::~AppUpdater() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AppUpdater::Start() {
  if (thread_.joinable()) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

int AppUpdater::GetServerAppVersion(int* major, int* minor, char* revision) const {
  const int server_major = server_major_.load();
  if (server_major < 0) return -1;
  *major = server_major;
  *minor = server_minor_.load();
  if (revision) *revision = server_revision_.load();
  return 0;
}

int AppUpdater::RequestAppUpdate() {
  if (server_major_.load() < 0) return -1;
  update_now_ = true;
  return 0;
}

void AppUpdater::Log(const char* format, ...) {
  if (!config_.log) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  config_.log(buf);
}

std::string AppUpdater::FilePath(const char* file) const {
  return config_.product_path + "/" + config_.app_name + "/" + config_.platform + "/" + file;
}

int AppUpdater::CheckVersion() {
  if (!config_.get) return 0;
  Log("Checking version on server. %s/%s\n", config_.server.c_str(),
      FilePath("version.txt").c_str());
  std::string body;
  bool complete = false;
  const int status =
      config_.get(config_.server, "/" + FilePath("version.txt"), 64 * 1024, &body, &complete);
  if (status >= 200 && status < 300 && complete) {
    ServerVersion v{server_major_.load(), server_minor_.load(), server_revision_.load()};
    ParseVersionFile(body, config_.app_name, &v);
    // Minor and revision first: a reader that sees the major set sees them too.
    server_minor_ = v.minor;
    server_revision_ = v.revision;
    server_major_ = v.major;
  }
  Log("HttpGet returned %d. Version on server is %d.%d\n", status, server_major_.load(),
      server_minor_.load());
  return status;
}

UpdateOutcome AppUpdater::DownloadAndInstall() {
  const int major = server_major_.load();
  const int minor = server_minor_.load();
  std::string program;
  bool complete = false;
  int status = config_.get ? config_.get(config_.server, "/" + FilePath("application"),
                                         config_.max_program_bytes, &program, &complete)
                           : 0;
  if (status != 200 || !complete || program.empty()) {
    Log("App update not installed: download failed (status %d%s)\n", status,
        status == 200 ? ", incomplete" : "");
    return UpdateOutcome::kDownloadFailed;
  }
  std::string signature;
  status =
      config_.get(config_.server, "/" + FilePath("application.sig"), 1024, &signature, &complete);
  if (status != 200 || !complete) {
    Log("App update not installed: no signature (status %d)\n", status);
    return UpdateOutcome::kSignatureMissing;
  }
  if (!VerifySignature(config_.public_key_pem, program, signature)) {
    Log("App update not installed: the signature does not match\n");
    return UpdateOutcome::kBadSignature;
  }
  // Written whole beside the program first, then swapped in with one rename:
  // the program file is never half new, and the old one stays as .previous.
  const std::string staged = config_.install_path + ".update";
  int error = platform::WriteFileAtomically(staged, program, 0755);
  if (!error)
    error = platform::SwapInFile(staged, config_.install_path, config_.install_path + ".previous");
  if (error) {
    platform::RemoveFile(staged);
    Log("App update not installed: cannot write %s (error %d)\n", config_.install_path.c_str(),
        error);
    return UpdateOutcome::kWriteFailed;
  }
  current_major_ = major;
  current_minor_ = minor;
  Log("App update installed: version %d.%d\n", major, minor);
  return UpdateOutcome::kInstalled;
}

bool AppUpdater::WaitStep() {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(config_.step_ms),
                            [this] { return stopping_; });
}

void AppUpdater::Run() {
  Log("AppUpdaterThread running\nCurrent version of app is %d.%d\n", current_major_.load(),
      current_minor_.load());
  int failures = 0;
  for (;;) {
    const int status = CheckVersion();
    const int minutes = NextWaitMinutes(status, &failures, config_.interval_minutes);
    const int64_t steps = static_cast<int64_t>(minutes) * 60'000 / config_.step_ms;
    for (int64_t step = 0; step < steps; ++step) {
      const int server_major = server_major_.load();
      if (status == 200 && server_major >= 0) {
        const bool newer =
            server_major > current_major_.load() ||
            (server_major == current_major_.load() && server_minor_.load() > current_minor_.load());
        if (update_now_.exchange(false) || (config_.automatic && newer)) DownloadAndInstall();
      }
      if (!WaitStep()) return;
    }
  }
}

}  // namespace ombrel::shell
