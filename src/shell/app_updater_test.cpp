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

namespace ombrel::shell {
namespace {

namespace fs = std::filesystem;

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
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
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
 protected:
  void SetUp() override {
    dir_ = platform::MakeTempDir("ombrel-update-");
    program_ = dir_ + "/ombrel";
    std::ofstream(program_) << "old program";
    server_.files["/appupdates/ombrel/linux/version.txt"] = {200,
                                                             "majorversion=5\nminorversion=68\n"};
    server_.files["/appupdates/ombrel/linux/application"] = {200, "new program"};
    server_.files["/appupdates/ombrel/linux/application.sig"] = {200, key_.Sign("new program")};
  }
  void TearDown() override { fs::remove_all(dir_); }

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

TEST_F(AppUpdaterTest, VersionIsKnownOnlyAfterAVersionFileWasRead) {
  auto updater = Make();
  int major = 0, minor = 0;
  EXPECT_EQ(updater->GetServerAppVersion(&major, &minor), -1);
  EXPECT_EQ(updater->RequestAppUpdate(), -1);
  server_.files["/appupdates/ombrel/linux/version.txt"].status = 503;
  EXPECT_EQ(updater->CheckVersion(), 503);
  EXPECT_EQ(updater->GetServerAppVersion(&major, &minor), -1);
  server_.files["/appupdates/ombrel/linux/version.txt"].status = 200;
  EXPECT_EQ(updater->CheckVersion(), 200);
  ASSERT_EQ(updater->GetServerAppVersion(&major, &minor), 0);
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 68);
  EXPECT_EQ(updater->RequestAppUpdate(), 0);
}

TEST_F(AppUpdaterTest, ASignedProgramReplacesTheOldOneWhichIsKept) {
  auto updater = Make();
  updater->CheckVersion();
  EXPECT_EQ(updater->DownloadAndInstall(), UpdateOutcome::kInstalled);
  EXPECT_EQ(Read(program_), "new program");
  EXPECT_EQ(Read(program_ + ".previous"), "old program");
  EXPECT_FALSE(fs::exists(program_ + ".update"));
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(log_.find("App update installed: version 5.68\n"), std::string::npos) << log_;
}

TEST_F(AppUpdaterTest, AnythingButAWholeSignedProgramChangesNothingAndSaysWhy) {
  const std::string base = "/appupdates/ombrel/linux/";
  const struct {
    const char* name;
    std::function<void(FakeServer&)> spoil;
    UpdateOutcome outcome;
    const char* says;
  } cases[] = {
      {"bad signature", [&](FakeServer& s) { s.files[base + "application.sig"].body[0] ^= 1; },
       UpdateOutcome::kBadSignature, "the signature does not match"},
      {"signed other bytes",
       [&](FakeServer& s) { s.files[base + "application"].body = "new progrAm"; },
       UpdateOutcome::kBadSignature, "the signature does not match"},
      {"truncated download", [&](FakeServer& s) { s.files[base + "application"].complete = false; },
       UpdateOutcome::kDownloadFailed, "download failed (status 200, incomplete)"},
      {"server error", [&](FakeServer& s) { s.files[base + "application"].status = 500; },
       UpdateOutcome::kDownloadFailed, "download failed (status 500)"},
      {"no signature", [&](FakeServer& s) { s.files.erase(base + "application.sig"); },
       UpdateOutcome::kSignatureMissing, "no signature (status 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.spoil(server_);
    auto updater = Make();
    updater->CheckVersion();
    EXPECT_EQ(updater->DownloadAndInstall(), c.outcome);
    EXPECT_EQ(Read(program_), "old program");
    EXPECT_FALSE(fs::exists(program_ + ".previous"));
    EXPECT_FALSE(fs::exists(program_ + ".update"));
    EXPECT_NE(log_.find(std::string("App update not installed: ") + c.says), std::string::npos)
        << log_;
    log_.clear();
    TearDown();
  }
}

TEST_F(AppUpdaterTest, AFolderItCannotWriteLeavesTheProgramAlone) {
  program_ = dir_ + "/missing/ombrel";
  auto updater = Make();
  updater->CheckVersion();
  EXPECT_EQ(updater->DownloadAndInstall(), UpdateOutcome::kWriteFailed);
  EXPECT_NE(log_.find("App update not installed: cannot write"), std::string::npos) << log_;
}

TEST_F(AppUpdaterTest, ThePagesRequestIsCarriedOutAtTheNextWaitStep) {
  auto updater = Make(/*step_ms=*/5);
  ASSERT_TRUE(updater->Start());
  int major = 0, minor = 0;
  for (int i = 0; i < 2000 && updater->GetServerAppVersion(&major, &minor) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(updater->RequestAppUpdate(), 0);
  bool installed = false;
  for (int i = 0; i < 2000 && !installed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex_);
    installed = log_.find("App update installed") != std::string::npos;
  }
  EXPECT_TRUE(installed) << log_;
  updater.reset();  // stops the thread
  EXPECT_EQ(Read(program_), "new program");
  EXPECT_EQ(log_.rfind("AppUpdaterThread running\nCurrent version of app is 5.67\n", 0), 0u);
}

}  // namespace
}  // namespace ombrel::shell
