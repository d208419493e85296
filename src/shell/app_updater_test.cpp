/*
 * Exercises the updater from its helpers up to its thread. Table cases cover ParseVersionFile,
 * AppNameFromPath and NextWaitMinutes; TestKey makes an Ed25519 pair in memory and Statement
 * writes a version file signed with it for the ReadVersionStatement and VerifySignature tests.
 * AppUpdaterTest gives each test a temporary folder holding the old program and a FakeServer map
 * that answers the updater's GETs, and its get and log callbacks lock mutex_ because the updater
 * thread may call them while the test reads log_.
 */
#include "shell/app_updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "platform/process.h"
#include "platform/wait_until_test_util.h"

namespace ombrel::shell {
namespace {

using platform::testing_support::WaitUntil;

namespace fs = std::filesystem;

// Traced: "revision=7\nmajorversion=x" gives 0.0 with no revision, since 7 is no letter and "x"
// reads as 0; another appname zeroes everything; a body with no known key leaves major at -1; the
// sv literal keeps its NUL, so only the major before it is read.
TEST(VersionFileTest, ReadsKeysInAnyCaseAndChecksTheApplication) {
  using namespace std::literals;
  const struct {
    std::string_view body;
    int major;
    int minor;
    char revision;
  } cases[] = {
      {"majorversion=5\r\nminorversion=68\r\n", 5, 68, 0},
      {"majorversion=5\nminorversion=67", 5, 67, 0},
      {"MajorVersion=6\n", 6, 0, 0},
      {"appname=ombrel\nmajorversion= 7\nminorversion=1\nrevision= b\n", 7, 1, 'b'},
      {"revision=7\nmajorversion=x", 0, 0, 0},
      // A file for another application is never newer.
      {"appname=other\nmajorversion=9\nminorversion=9\n", 0, 0, 0},
      // Nothing known: the version stays unknown.
      {"", -1, 0, 0},
      {"hello\n\n\r\n", -1, 0, 0},
      {"majorversion=6\0minorversion=3"sv, 6, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    ServerVersion v;
    ParseVersionFile(c.body, "ombrel", &v);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.revision, c.revision);
  }
}

TEST(VersionFileTest, ApplicationNameIsTheFileNameWithoutExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/ombrel", "ombrel"},
      {"C:\\Program Files\\darezired.exe", "darezired"},
      {"/opt/..ombrel.bin", "ombrel"},
      {"ombrel.tar.gz", "ombrel.tar"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(AppNameFromPath(path), name) << path;
}

// Traced: four silent checks wait 1, 2, 3 and 1440 minutes and a fifth 1440 again; the 404 resets
// the count, so the next silence waits 1 minute; the 200 resets it as well.
TEST(UpdaterScheduleTest, QuietServersAreAskedAgainSoonThenDaily) {
  int failures = 0;
  std::vector<int> waits;
  for (int status : {0, 0, 0, 0, 0, 404, 0, 200, 0})
    waits.push_back(NextWaitMinutes(status, &failures, 1440));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 3, 1440, 1440, 1440, 1, 1440, 1}));
}

// A fresh Ed25519 key pair for the test; the private half never leaves memory.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  TestKey() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
  }
  // Writes the key as a PEM "PUBLIC KEY" block, the form PEM_read_bio_PUBKEY reads in
  // VerifySignature; the bytes are copied out before the BIO that owns them is freed.
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  // Ed25519 signs the message in one shot with no digest named and yields 64 bytes, the length
  // VerifySignature requires.
  std::string Sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }
};

// Lower-case, two digits per byte, so a 64-byte signature becomes the 128 digits
// ReadVersionStatement expects.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A version file as scripts/sign-update.sh writes it.
std::string Statement(const TestKey& key, const std::string& name, int major, int minor,
                      const std::string& program, const std::string& eol = "\n") {
  // The signed text is every line up to and including the end of the sha256 line, with eol as
  // given, so a CRLF statement signs its CR bytes too; the signature line follows.
  const std::string body = "appname=" + name + eol + "majorversion=" + std::to_string(major) + eol +
                           "minorversion=" + std::to_string(minor) + eol +
                           "sha256=" + Sha256Hex(program) + eol;
  return body + "signature=" + Hex(key.Sign(body)) + eol;
}

TEST(VersionStatementTest, OnlyTheKeysSignatureOfNameVersionAndProgramCounts) {
  TestKey key, other;
  const std::string good = Statement(key, "ombrel", 5, 68, "program");
  std::string edited = good;
  // 15 is the length of "minorversion=68"; changing one signed digit must break the signature.
  edited.replace(edited.find("minorversion=68"), 15, "minorversion=69");
  std::string short_signature = good;
  // The last byte is the newline, so erasing two bytes from size()-3 drops the last two hex digits
  // and leaves 126.
  short_signature.erase(short_signature.size() - 3, 2);
  std::string not_hex = good;
  // size()-2 is the last hex digit, just before the newline.
  not_hex[not_hex.size() - 2] = 'g';
  const std::string unsigned_body = "appname=ombrel\nmajorversion=5\nminorversion=68\n";
  auto sign = [&](const std::string& body) {
    return body + "signature=" + Hex(key.Sign(body)) + "\n";
  };
  const struct {
    const char* name;
    std::string body;
    StatementCheck check;
  } cases[] = {
      {"signed", good, StatementCheck::kSigned},
      {"CR LF lines, blank lines after",
       Statement(key, "ombrel", 5, 68, "program", "\r\n") + "\r\n", StatementCheck::kSigned},
      {"an unsigned version file", unsigned_body, StatementCheck::kNotSigned},
      {"empty", "", StatementCheck::kNotSigned},
      {"a line after the signature", good + "majorversion=9\n", StatementCheck::kNotSigned},
      {"version edited after signing", edited, StatementCheck::kBadSignature},
      {"another key", Statement(other, "ombrel", 5, 68, "program"), StatementCheck::kBadSignature},
      {"signature cut short", short_signature, StatementCheck::kBadSignature},
      {"signature not hexadecimal", not_hex, StatementCheck::kBadSignature},
      {"signed without the program's hash", sign(unsigned_body), StatementCheck::kIncomplete},
      {"signed without a version", sign("appname=ombrel\nsha256=" + Sha256Hex("program") + "\n"),
       StatementCheck::kIncomplete},
      {"signed without a name", sign("majorversion=5\nsha256=" + Sha256Hex("p") + "\n"),
       StatementCheck::kIncomplete},
      {"a name that is a path",
       sign("appname=../ombrel\nmajorversion=5\nsha256=" + Sha256Hex("p") + "\n"),
       StatementCheck::kIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionStatement st;
    EXPECT_EQ(ReadVersionStatement(c.body, key.PublicPem(), &st), c.check);
  }
  VersionStatement st;
  ASSERT_EQ(ReadVersionStatement(good, key.PublicPem(), &st), StatementCheck::kSigned);
  EXPECT_EQ(st.app_name, "ombrel");
  EXPECT_EQ(st.major, 5);
  EXPECT_EQ(st.minor, 68);
  EXPECT_EQ(st.sha256, Sha256Hex("program"));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UpdateSignatureTest, OnlyTheKeysOwnSignatureOfTheSameBytesPasses) {
  TestKey key, other;
  const std::string program = "program bytes";
  const std::string sig = key.Sign(program);
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_TRUE(VerifySignature(key.PublicPem(), program, sig));
  EXPECT_FALSE(VerifySignature(key.PublicPem(), program + "x", sig));
  EXPECT_FALSE(VerifySignature(key.PublicPem(), program, flipped));
  EXPECT_FALSE(VerifySignature(key.PublicPem(), program, sig.substr(0, 63)));
  EXPECT_FALSE(VerifySignature(other.PublicPem(), program, sig));
  EXPECT_FALSE(VerifySignature("", program, sig));
  EXPECT_FALSE(VerifySignature("-----BEGIN PUBLIC KEY-----\nxx\n", program, sig));
}

// An update server in memory: path to (status, body, complete).
struct FakeServer {
  struct Answer {
    int status = 200;
    std::string body;
    bool complete = true;
  };
  std::map<std::string, Answer> files;

  // Follows the get contract of UpdaterConfig: body and flag are cleared first, a path with no
  // entry answers 0 as if nothing came back, and a body is handed over only for a complete 200
  // within the limit, though the status is returned either way.
  int Get(const std::string& path, size_t limit, std::string* body, bool* complete) {
    body->clear();
    *complete = false;
    auto it = files.find(path);
    if (it == files.end()) return 0;
    if (it->second.status == 200 && it->second.complete && it->second.body.size() <= limit) {
      *body = it->second.body;
      *complete = true;
    }
    return it->second.status;
  }
};

class AppUpdaterTest : public testing::Test {
 public:
  // The request path FilePath builds from the default product_path and platform with app_name
  // "ombrel", plus the leading "/" the updater adds.
  const std::string kBase = "/appupdates/ombrel/linux/";
  // Each test starts with "old program" installed and a signed release 5.68 on the server, one
  // minor above the 5.67 that Make configures.
  void SetUp() override {
    dir_ = platform::MakeTempDir("ombrel-update-");
    program_ = dir_ + "/ombrel";
    std::ofstream(program_) << "old program";
    Publish("ombrel", 5, 68, "new program");
  }
  // A release on the server: its signed version file, program and signature.
  void Publish(const std::string& name, int major, int minor, const std::string& program) {
    // application.sig holds the raw 64 signature bytes, unlike the hex signature inside the
    // version file.
    server_.files[kBase + "version.txt"] = {200, Statement(key_, name, major, minor, program)};
    server_.files[kBase + "application"] = {200, program};
    server_.files[kBase + "application.sig"] = {200, key_.Sign(program)};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // step_ms lets the thread test use short steps. get checks the host and, like log, locks mutex_,
  // since both may run on the updater's thread.
  std::unique_ptr<AppUpdater> Make(int64_t step_ms = 5000) {
    UpdaterConfig c;
    c.server = "updates.test";
    c.app_name = "ombrel";
    c.major = 5;
    c.minor = 67;
    c.install_path = program_;
    c.public_key_pem = key_.PublicPem();
    c.step_ms = step_ms;
    c.get = [this](const std::string& host, const std::string& path, size_t limit,
                   std::string* body, bool* complete) {
      EXPECT_EQ(host, "updates.test");
      std::lock_guard lock(mutex_);
      return server_.Get(path, limit, body, complete);
    };
    c.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_ += line;
    };
    return std::make_unique<AppUpdater>(std::move(c));
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TestKey key_;
  std::string dir_, program_, log_;
  std::mutex mutex_;
  FakeServer server_;
};

// Traced: nothing is known before a check, a 503 and an unsigned file leave it unknown, the signed
// 5.68 makes it known and lets RequestAppUpdate succeed, and a statement for another program turns
// it into a known 0.0.
TEST_F(AppUpdaterTest, VersionIsKnownOnlyAfterASignedVersionFileWasRead) {
  auto updater = Make();
  int major = 0, minor = 0;
  EXPECT_EQ(updater->GetServerAppVersion(&major, &minor), -1);
  EXPECT_EQ(updater->RequestAppUpdate(5, 68), -1);
  server_.files[kBase + "version.txt"].status = 503;
  EXPECT_EQ(updater->CheckVersion(), 503);
  EXPECT_EQ(updater->GetServerAppVersion(&major, &minor), -1);
  // An unsigned file says nothing: no page hears of a version it offers.
  const std::string signed_file = server_.files[kBase + "version.txt"].body;
  server_.files[kBase + "version.txt"] = {200, "majorversion=5\nminorversion=99\n"};
  EXPECT_EQ(updater->CheckVersion(), 200);
  EXPECT_EQ(updater->GetServerAppVersion(&major, &minor), -1);
  EXPECT_NE(log_.find("Version file ignored: the version file is not signed\n"), std::string::npos)
      << log_;
  server_.files[kBase + "version.txt"] = {200, signed_file};
  EXPECT_EQ(updater->CheckVersion(), 200);
  ASSERT_EQ(updater->GetServerAppVersion(&major, &minor), 0);
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 68);
  EXPECT_EQ(updater->RequestAppUpdate(5, 68), 0);
  // The key's statement for another of its programs is never newer.
  Publish("ombrel-testserver", 9, 0, "server program");
  // The same key signed this statement, so it passes its check; only CheckVersion's exact name
  // comparison reduces it to 0.0.
  updater->CheckVersion();
  ASSERT_EQ(updater->GetServerAppVersion(&major, &minor), 0);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
}

// DownloadAndInstall rereads the version file itself, so its result does not rest on this
// CheckVersion.
TEST_F(AppUpdaterTest, ASignedProgramReplacesTheOldOneWhichIsKept) {
  auto updater = Make();
  updater->CheckVersion();
  EXPECT_EQ(updater->DownloadAndInstall(), UpdateOutcome::kInstalled);
  EXPECT_EQ(Read(program_), "new program");
  EXPECT_EQ(Read(program_ + ".previous"), "old program");
  EXPECT_FALSE(fs::exists(program_ + ".update"));
  // Checks that the staged file's 0755 mode survived the swap.
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(log_.find("App update installed: version 5.68\n"), std::string::npos) << log_;
}

// Each case rebuilds folder and server with TearDown and SetUp, spoils one thing, and expects the
// matching outcome, the old program untouched, no .previous or .update file, and the reason in the
// log.
TEST_F(AppUpdaterTest, AnythingButAWholeSignedNewerProgramChangesNothingAndSaysWhy) {
  using Outcome = UpdateOutcome;
  const struct {
    const char* name;
    std::function<void(AppUpdaterTest&)> spoil;
    Outcome outcome;
    const char* says;
  } cases[] = {
      {"bad signature",
       [](AppUpdaterTest& t) { t.server_.files[t.kBase + "application.sig"].body[0] ^= 1; },
       Outcome::kBadSignature, "the signature does not match"},
      {"another program than the version file names",
       [](AppUpdaterTest& t) {
         // Validly signed by the key, so the refusal can only come from the hash in the version
         // file, which is compared before the signature is fetched.
         t.server_.files[t.kBase + "application"].body = "new progrAm";
         t.server_.files[t.kBase + "application.sig"].body = t.key_.Sign("new progrAm");
       },
       Outcome::kProgramChanged, "the program is not the one its version file names"},
      {"truncated download",
       [](AppUpdaterTest& t) { t.server_.files[t.kBase + "application"].complete = false; },
       Outcome::kDownloadFailed, "download failed (status 200, incomplete)"},
      {"server error",
       [](AppUpdaterTest& t) { t.server_.files[t.kBase + "application"].status = 500; },
       Outcome::kDownloadFailed, "download failed (status 500)"},
      {"no signature",
       [](AppUpdaterTest& t) { t.server_.files.erase(t.kBase + "application.sig"); },
       Outcome::kSignatureMissing, "no signature (status 0)"},
      {"no version file", [](AppUpdaterTest& t) { t.server_.files.erase(t.kBase + "version.txt"); },
       Outcome::kDownloadFailed, "no version file (status 0)"},
      {"unsigned version file",
       [](AppUpdaterTest& t) {
         t.server_.files[t.kBase + "version.txt"].body = "majorversion=5\nminorversion=68\n";
       },
       Outcome::kBadStatement, "the version file is not signed"},
      {"version raised after signing",
       [](AppUpdaterTest& t) {
         std::string& body = t.server_.files[t.kBase + "version.txt"].body;
         body.replace(body.find("minorversion=68"), 15, "minorversion=99");
       },
       Outcome::kBadStatement, "the version file's signature does not match"},
      {"signed for another program",
       [](AppUpdaterTest& t) { t.Publish("ombrel-testserver", 5, 68, "new program"); },
       Outcome::kBadStatement, "the version file is for ombrel-testserver, not ombrel"},
      // A signed release never takes the place of a newer or the same one.
      {"the running version", [](AppUpdaterTest& t) { t.Publish("ombrel", 5, 67, "same program"); },
       Outcome::kNotNewer, "version 5.67 is not newer than the running 5.67"},
      {"an older minor", [](AppUpdaterTest& t) { t.Publish("ombrel", 5, 66, "old program 2"); },
       Outcome::kNotNewer, "version 5.66 is not newer than the running 5.67"},
      {"an older major, larger minor",
       [](AppUpdaterTest& t) { t.Publish("ombrel", 4, 99, "old program 3"); }, Outcome::kNotNewer,
       "version 4.99 is not newer than the running 5.67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.spoil(*this);
    auto updater = Make();
    EXPECT_EQ(updater->DownloadAndInstall(), c.outcome);
    EXPECT_EQ(Read(program_), "old program");
    EXPECT_FALSE(fs::exists(program_ + ".previous"));
    EXPECT_FALSE(fs::exists(program_ + ".update"));
    EXPECT_NE(log_.find(std::string("App update not installed: ") + c.says + "\n"),
              std::string::npos)
        << log_;
    // SetUp does not clear log_, so it is emptied here for the next case to find only its own
    // line.
    log_.clear();
  }
}

// The release changes to 5.69 after the check; confirming 5.68 is refused because the statement is
// reread, confirming 5.69 installs, and the running version then rises so that the same release is
// no longer newer.
TEST_F(AppUpdaterTest, OnlyTheVersionTheUserConfirmedIsInstalled) {
  auto updater = Make();
  updater->CheckVersion();
  Publish("ombrel", 5, 69, "newer program");
  EXPECT_EQ(updater->DownloadAndInstall(std::make_pair(5, 68)), UpdateOutcome::kNotConfirmed);
  EXPECT_EQ(Read(program_), "old program");
  EXPECT_NE(log_.find("the server now offers 5.69, not the confirmed 5.68\n"), std::string::npos)
      << log_;
  EXPECT_EQ(updater->DownloadAndInstall(std::make_pair(5, 69)), UpdateOutcome::kInstalled);
  EXPECT_EQ(Read(program_), "newer program");
  // Installed, 5.69 is what runs from now on: the same release again is not newer.
  int major = 0, minor = 0;
  updater->GetCurrentVersion(&major, &minor);
  // 569 encodes 5.69 as major times 100 plus minor.
  EXPECT_EQ(major * 100 + minor, 569);
  EXPECT_EQ(updater->DownloadAndInstall(), UpdateOutcome::kNotNewer);
}

TEST_F(AppUpdaterTest, AFolderItCannotWriteLeavesTheProgramAlone) {
  program_ = dir_ + "/missing/ombrel";
  auto updater = Make();
  updater->CheckVersion();
  EXPECT_EQ(updater->DownloadAndInstall(), UpdateOutcome::kWriteFailed);
  EXPECT_NE(log_.find("App update not installed: cannot write"), std::string::npos) << log_;
}

// With 5 ms steps the thread's first check publishes 5.68 quickly, and a request made afterwards
// is taken up at a later step, which the log line of a finished install shows.
TEST_F(AppUpdaterTest, ThePagesRequestIsCarriedOutAtTheNextWaitStep) {
  auto updater = Make(/*step_ms=*/5);
  ASSERT_TRUE(updater->Start());
  int major = 0, minor = 0;
  ASSERT_TRUE(WaitUntil([&] { return updater->GetServerAppVersion(&major, &minor) == 0; }, 10000));
  ASSERT_EQ(updater->RequestAppUpdate(5, 68), 0);
  const bool installed = WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return log_.find("App update installed") != std::string::npos;
      },
      10000);
  EXPECT_TRUE(installed) << log_;
  // Joining the thread here keeps the file read below and the unlocked read of log_ from racing
  // with it.
  updater.reset();  // stops the thread
  EXPECT_EQ(Read(program_), "new program");
  // rfind from position 0 matches only at the start, so the thread's greeting must be the first
  // thing logged.
  EXPECT_EQ(log_.rfind("AppUpdaterThread running\nCurrent version of app is 5.67\n", 0), 0u);
}

}  // namespace
}  // namespace ombrel::shell
