/*
 * Keeps a program current from an update server. Start runs Run on a thread that calls
 * CheckVersion, which publishes the server's version through atomics only once
 * ReadVersionStatement has verified the Ed25519-signed version file, and then waits in steps of
 * step_ms that the destructor can cut short. At a step, a page's RequestAppUpdate, or the
 * automatic setting with a newer version, calls DownloadAndInstall, which rereads the statement,
 * checks the program's SHA-256 and its own signature, and swaps the file in. The free functions
 * are stateless helpers shared with the tests.
 */
#include "shell/app_updater.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "base/hex.h"
#include "base/text_case.h"
#include "platform/file_ops.h"

namespace ombrel::shell {
namespace {

// Skips blanks, reads an optional sign and then digits up to the first non-digit, so " 7x" gives 7
// and "x" gives 0. Digits after the value reaches a billion are not added, which keeps the long
// long from overflowing on a long run of digits.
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

// Walks the body line by line, splitting on CR or LF, and lets a later key overwrite an earlier
// one. The appname test is a case-insensitive prefix test, so "ombrel-testserver" passes for
// "ombrel" and an empty app_name passes every name; callers compare exactly themselves. A failing
// name zeroes all three fields and returns at once, so keys after it are never read.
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

// Leading dots are stripped before the extension is looked for, so "/opt/..ombrel.bin" gives
// "ombrel", and only the last extension goes: "ombrel.tar.gz" gives "ombrel.tar".
std::string AppNameFromPath(std::string_view path) {
  if (size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos)
    path = path.substr(slash + 1);
  while (!path.empty() && path[0] == '.') path.remove_prefix(1);
  if (size_t dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

// Any answer, even a 404, resets the count and waits the full interval. With no answer the count
// rises to 3 and the wait with it, so five silent checks with an interval of 1440 wait 1, 2, 3,
// 1440 and 1440 minutes.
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
  // Requiring an Ed25519 key keeps a PEM key of another algorithm from verifying here. Ed25519
  // hashes the message itself, so no digest is named and the check is the one-shot
  // EVP_DigestVerify, which returns 1 only for a match.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

namespace {

// The name a statement gives its program: a file name, never a path or text
// that could pass for another line.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool LowerHex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// Finds the last line, decodes its 128 hex digits into a 64-byte signature, verifies it over every
// earlier byte, and only then reads name, version and hash from those signed bytes. *statement is
// written only when kSigned is returned, and left as it was otherwise.
StatementCheck ReadVersionStatement(std::string_view body, std::string_view public_key_pem,
                                    VersionStatement* statement) {
  constexpr std::string_view kKey = "signature=";
  // Trimming trailing CR, LF and blanks lets the signature line be found under trailing blank
  // lines; whole is a prefix of body, so an offset found in one holds in the other.
  const std::string_view whole = TrimLineEnd(body);
  // The signature line is the last one; what it signs is every byte before it.
  size_t at = whole.rfind('\n');
  at = at == std::string_view::npos ? 0 : at + 1;
  const std::string_view last = whole.substr(at);
  if (!base::StartsWithNoCase(last, kKey)) return StatementCheck::kNotSigned;
  const std::string_view hex = TrimLineEnd(last.substr(kKey.size()));
  if (hex.size() != 128) return StatementCheck::kBadSignature;
  std::string signature;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = base::HexDigitValue(hex[i]);
    const int low = base::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return StatementCheck::kBadSignature;
    signature.push_back(static_cast<char>(high * 16 + low));
  }
  // The signed part runs up to and including the newline that ends the last signed line, with any
  // CR bytes of CRLF endings, so a signer must sign exactly those bytes, as the test's Statement
  // helper does.
  const std::string_view signed_part = body.substr(0, at);
  if (!VerifySignature(public_key_pem, signed_part, signature))
    return StatementCheck::kBadSignature;

  VersionStatement read;
  ServerVersion version;
  bool has_major = false;
  for (std::string_view rest = signed_part; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = TrimLineEnd(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (base::StartsWithNoCase(line, "appname=")) read.app_name = SkipBlanks(line.substr(8));
    if (base::StartsWithNoCase(line, "majorversion=")) has_major = true;
    if (base::StartsWithNoCase(line, "sha256=")) read.sha256 = SkipBlanks(line.substr(7));
  }
  // Handing over the statement's own name keeps ParseVersionFile's name test from zeroing the
  // version of a file naming one program; whether that name is the configured one is left to the
  // callers.
  ParseVersionFile(signed_part, read.app_name, &version);
  if (!PlainName(read.app_name) || !has_major || version.major < 0 || !LowerHex(read.sha256, 64))
    return StatementCheck::kIncomplete;
  read.major = version.major;
  read.minor = version.minor;
  read.revision = version.revision;
  *statement = std::move(read);
  return StatementCheck::kSigned;
}

const char* StatementCheckText(StatementCheck check) {
  switch (check) {
    case StatementCheck::kSigned:
      return "signed";
    case StatementCheck::kNotSigned:
      return "the version file is not signed";
    case StatementCheck::kBadSignature:
      return "the version file's signature does not match";
    case StatementCheck::kIncomplete:
      return "the version file does not name the program, its version and its SHA-256";
  }
  return "";
}

// On digest failure the result is empty, which never equals a statement's 64-digit hash. The
// output is lower-cased because LowerHex only admits lower-case hashes into a statement.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex = base::HexEncode(digest, length);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return hex;
}

bool IsNewerVersion(int major, int minor, int than_major, int than_minor) {
  return major > than_major || (major == than_major && minor > than_minor);
}

// config_ is declared before current_major_ and current_minor_, so it has already been moved in
// when they read it. An interval under one minute is raised to 1440, a day.
AppUpdater::AppUpdater(UpdaterConfig config)
    : config_(std::move(config)), current_major_(config_.major), current_minor_(config_.minor) {
  if (config_.interval_minutes < 1) config_.interval_minutes = 1440;
}

// stopping_ is set under the mutex WaitStep waits on, so the thread cannot miss the notify; the
// stop is only seen at a wait step, so the join waits for an install already under way.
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

void AppUpdater::GetCurrentVersion(int* major, int* minor) const {
  *major = current_major_.load();
  *minor = current_minor_.load();
}

// The confirmed pair is stored before update_now_ is raised, so Run, which clears the flag and
// then takes the pair under the same mutex, finds it. A second request before the next step
// replaces the first.
int AppUpdater::RequestAppUpdate(int major, int minor) {
  if (server_major_.load() < 0) return -1;
  {
    std::lock_guard lock(confirmed_mutex_);
    confirmed_ = std::make_pair(major, minor);
  }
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
  // Any complete 2xx answer is read; any other status, a cut body or a statement that fails its
  // check leaves the published version as it was, -1 before the first success.
  if (status >= 200 && status < 300 && complete) {
    // Only the key of the updates says which version the server has: the
    // page is told of no release it could not install.
    VersionStatement statement;
    const StatementCheck check = ReadVersionStatement(body, config_.public_key_pem, &statement);
    if (check != StatementCheck::kSigned) {
      Log("Version file ignored: %s\n", StatementCheckText(check));
    } else {
      // The name comparison below is exact, unlike ParseVersionFile's prefix test, and it sets the
      // major to 0 rather than -1, so the server's version reads as known.
      ServerVersion v{statement.major, statement.minor, statement.revision};
      // A statement for another program is never newer.
      if (!base::EqualsNoCase(statement.app_name, config_.app_name)) v = ServerVersion{0, 0, 0};
      // Minor and revision first: a reader that sees the major set sees them too.
      server_minor_ = v.minor;
      server_revision_ = v.revision;
      server_major_ = v.major;
    }
  }
  Log("HttpGet returned %d. Version on server is %d.%d\n", status, server_major_.load(),
      server_minor_.load());
  return status;
}

// Each check returns early with its own outcome and log line, and nothing reaches the disk until
// both the hash and the signature have passed, so a refusal leaves the installed program
// untouched.
UpdateOutcome AppUpdater::DownloadAndInstall(std::optional<std::pair<int, int>> confirmed) {
  // The statement is read again here: what is installed is what the key
  // says now, not what an earlier answer said.
  std::string body;
  bool complete = false;
  int status = config_.get ? config_.get(config_.server, "/" + FilePath("version.txt"), 64 * 1024,
                                         &body, &complete)
                           : 0;
  if (status != 200 || !complete) {
    Log("App update not installed: no version file (status %d)\n", status);
    return UpdateOutcome::kDownloadFailed;
  }
  VersionStatement statement;
  const StatementCheck check = ReadVersionStatement(body, config_.public_key_pem, &statement);
  if (check != StatementCheck::kSigned) {
    Log("App update not installed: %s\n", StatementCheckText(check));
    return UpdateOutcome::kBadStatement;
  }
  if (!base::EqualsNoCase(statement.app_name, config_.app_name)) {
    Log("App update not installed: the version file is for %s, not %s\n",
        statement.app_name.c_str(), config_.app_name.c_str());
    return UpdateOutcome::kBadStatement;
  }
  const int major = statement.major;
  const int minor = statement.minor;
  // Compared with the running version, which a successful install raises, so the same release
  // offered again is refused as not newer.
  if (!IsNewerVersion(major, minor, current_major_.load(), current_minor_.load())) {
    Log("App update not installed: version %d.%d is not newer than the running %d.%d\n", major,
        minor, current_major_.load(), current_minor_.load());
    return UpdateOutcome::kNotNewer;
  }
  // The confirmed pair is matched against the statement just read, so a release published after
  // the user confirmed is not installed in its place.
  if (confirmed && (confirmed->first != major || confirmed->second != minor)) {
    Log("App update not installed: the server now offers %d.%d, not the confirmed %d.%d\n", major,
        minor, confirmed->first, confirmed->second);
    return UpdateOutcome::kNotConfirmed;
  }

  std::string program;
  status = config_.get(config_.server, "/" + FilePath("application"), config_.max_program_bytes,
                       &program, &complete);
  if (status != 200 || !complete || program.empty()) {
    Log("App update not installed: download failed (status %d%s)\n", status,
        status == 200 ? ", incomplete" : "");
    return UpdateOutcome::kDownloadFailed;
  }
  // The hash ties these bytes to the signed statement: a program the key signed for another
  // release still fails here, before its own signature is fetched.
  if (Sha256Hex(program) != statement.sha256) {
    Log("App update not installed: the program is not the one its version file names\n");
    return UpdateOutcome::kProgramChanged;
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
  // With a predicate, wait_for returns the predicate's value, so WaitStep is true only when a full
  // step passed without a stop.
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
    // The product is taken in 64 bits: 1440 minutes at 5000 ms is 17,280 steps, one minute is 12.
    // Waiting in steps lets requests and stops be noticed between checks.
    const int64_t steps = static_cast<int64_t>(minutes) * 60'000 / config_.step_ms;
    for (int64_t step = 0; step < steps; ++step) {
      const int server_major = server_major_.load();
      // status is this round's, so after a failed or non-200 check no install is tried until the
      // next check, even while a version is already known.
      if (status == 200 && server_major >= 0) {
        const bool newer =
            server_major > current_major_.load() ||
            (server_major == current_major_.load() && server_minor_.load() > current_minor_.load());
        if (update_now_.exchange(false)) {
          std::optional<std::pair<int, int>> confirmed;
          {
            std::lock_guard lock(confirmed_mutex_);
            confirmed = std::exchange(confirmed_, std::nullopt);
          }
          DownloadAndInstall(confirmed);
        } else if (config_.automatic && newer) {
          DownloadAndInstall();
        }
      }
      if (!WaitStep()) return;
    }
  }
}

}  // namespace ombrel::shell
