#include "shell/hosts_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/agent_log.h"
#include "base/log_path_test_util.h"
#include "platform/process.h"

namespace ombrel::shell {
namespace {

namespace fs = std::filesystem;

const std::string kName = kLoopbackHostName;
const std::string kBlock = "\n# Hallvane Ombrel loopback mapping\n";
const std::string kV4 = "127.0.0.1   " + kName + "\n";
const std::string kV6 = "::1         " + kName + "\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(HostsFileTest, TableOfFiles) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // "" when nothing is added
  };
  const std::string base = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
  const Case cases[] = {
      {"empty file", "", kBlock + kV4 + kV6},
      {"ordinary file", base, base + kBlock + kV4 + kV6},
      {"no final line end", "127.0.0.1 localhost", "127.0.0.1 localhost\n" + kBlock + kV4 + kV6},
      {"both present, tabs and several names",
       "127.0.0.1\tlocalhost\t" + kName + "\n::1\t\t" + kName + " other\n", ""},
      {"IPv4 only present", base + "127.0.0.1 " + kName + "\n",
       base + "127.0.0.1 " + kName + "\n" + kBlock + kV6},
      {"IPv6 only present, trailing comment", "::1 " + kName + " # agent\n",
       "::1 " + kName + " # agent\n" + kBlock + kV4},
      {"commented-out lines do not count", "#127.0.0.1 " + kName + "\n# ::1 " + kName + "\n",
       "#127.0.0.1 " + kName + "\n# ::1 " + kName + "\n" + kBlock + kV4 + kV6},
      {"the name inside a comment after another mapping does not count",
       "127.0.0.1 localhost # " + kName + "\n",
       "127.0.0.1 localhost # " + kName + "\n" + kBlock + kV4 + kV6},
      {"longer names and addresses are other tokens",
       "127.0.0.10 " + kName + "\n127.0.0.1 x" + kName + " " + kName + ".example\n::11 " + kName +
           "\n",
       "127.0.0.10 " + kName + "\n127.0.0.1 x" + kName + " " + kName + ".example\n::11 " + kName +
           "\n" + kBlock + kV4 + kV6},
      {"the name as the address field does not count", kName + " 127.0.0.1\n",
       kName + " 127.0.0.1\n" + kBlock + kV4 + kV6},
      {"letter case differs (resolvers ignore it)",
       "127.0.0.1 AGENT.Ombrel.LOCALHOST\n::1 Agent.Ombrel.Localhost\n", ""},
      {"CRLF file keeps CRLF", "127.0.0.1 localhost\r\n",
       "127.0.0.1 localhost\r\n\r\n# Hallvane Ombrel loopback mapping\r\n127.0.0.1   " + kName +
           "\r\n::1         " + kName + "\r\n"},
      {"CRLF file, both present", "127.0.0.1 " + kName + "\r\n::1 " + kName + "\r\n", ""},
      {"CRLF file without a final line end", "127.0.0.1 " + kName + "\r\n::1 localhost",
       "127.0.0.1 " + kName + "\r\n::1 localhost\r\n\r\n# Hallvane Ombrel loopback mapping\r\n" +
           "::1         " + kName + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto updated = AddLoopbackEntries(c.before, kName);
    if (c.after.empty()) {
      EXPECT_FALSE(updated);
    } else {
      ASSERT_TRUE(updated);
      EXPECT_EQ(*updated, c.after);
      // Once added, nothing more is ever added.
      EXPECT_FALSE(AddLoopbackEntries(*updated, kName));
    }
  }
}

class HostsFileUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = base::TestLogPath();
    base::SetAgentLogPath(log_path_);
    dir_ = platform::MakeTempDir("ombrel-hosts-");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/hosts";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Log() const { return ReadFile(log_path_); }

  std::string log_path_, dir_, path_;
};

TEST_F(HostsFileUpdateTest, AddsOnceKeepingModeAndABackup) {
  const std::string original = "127.0.0.1 localhost\n";
  WriteFile(path_, original);
  fs::permissions(path_, fs::perms(0640));
  UpdateHostsFile(path_, true);
  EXPECT_EQ(ReadFile(path_), original + kBlock + kV4 + kV6);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0640));
  EXPECT_EQ(ReadFile(path_ + ".ombrel-backup"), original);
  EXPECT_NE(Log().find("UpdateHostsFile: Successfully updated hosts file\n"), std::string::npos);

  UpdateHostsFile(path_, true);
  EXPECT_EQ(ReadFile(path_), original + kBlock + kV4 + kV6);
  EXPECT_NE(Log().find("UpdateHostsFile: Both entries already exist, no changes needed\n"),
            std::string::npos);
  // Nothing but the file and its backup: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(HostsFileUpdateTest, ALinkedFileIsUpdatedWhereItLives) {
  const std::string target = dir_ + "/managed-hosts";
  WriteFile(target, "127.0.0.1 localhost\n");
  fs::create_symlink(target, path_);
  UpdateHostsFile(path_, true);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadFile(target), "127.0.0.1 localhost\n" + kBlock + kV4 + kV6);
}

TEST_F(HostsFileUpdateTest, FilesThatAreNotChanged) {
  struct Case {
    const char* what;
    bool create;
    fs::perms mode;
    bool admin;
    const char* log;
  };
  const Case cases[] = {
      {"without admin rights the file is not even read", true, fs::perms(0644), false,
       "UpdateHostsFile: Not running as admin, skipping hosts file update\n"},
      {"a missing file is never created", false, fs::perms(0644), true,
       "UpdateHostsFile: Failed to open hosts file for reading\n"},
      {"a read-only file is left alone", true, fs::perms(0444), true,
       "UpdateHostsFile: Failed to open hosts file for writing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(path_, ec);
    if (c.create) {
      WriteFile(path_, "127.0.0.1 localhost");
      fs::permissions(path_, c.mode);
    }
    UpdateHostsFile(path_, c.admin);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    EXPECT_EQ(fs::exists(path_), c.create);
    if (c.create) {
      EXPECT_EQ(ReadFile(path_), "127.0.0.1 localhost");
      EXPECT_EQ(fs::status(path_).permissions(), c.mode);
    }
    EXPECT_FALSE(fs::exists(path_ + ".ombrel-backup"));
  }
}

}  // namespace
}  // namespace ombrel::shell
