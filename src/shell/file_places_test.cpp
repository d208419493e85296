#include "shell/file_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "shell/single_instance.h"

namespace ombrel::shell {
namespace {

TEST(FilePlacesTest, BesideTheExecutableOnlyWhenItsFolderIsWritable) {
  const struct {
    bool writable;
    const char* state;
    const char* config;
    const char* log_dir;
    const char* config_dir;
  } cases[] = {
      {true, "/home/u/.local/state", "/home/u/.config", "/opt/o", "/opt/o"},
      {false, "/home/u/.local/state", "/home/u/.config", "/home/u/.local/state/ombrel",
       "/home/u/.config/ombrel"},
      // No home folder at all: nowhere better than beside the program.
      {false, "", "", "/opt/o", "/opt/o"},
      {false, "/s", "", "/s/ombrel", "/opt/o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + (c.writable ? "writable" : "read-only"));
    FilePlaces p = ChooseFilePlaces("/opt/o", c.writable, c.state, c.config);
    EXPECT_EQ(p.log_dir, c.log_dir);
    EXPECT_EQ(p.config_dir, c.config_dir);
  }
}

TEST(FilePlacesTest, TheDhcpHelperBesideTheProgramElseWhereThePackagePutsIt) {
  const struct {
    const char* exe_dir;
    std::vector<std::string> present;
    const char* found;
  } cases[] = {
      {"/home/u/ombrel",
       {"/home/u/ombrel/ombrel-dhcp-helper"},
       "/home/u/ombrel/ombrel-dhcp-helper"},
      {"/usr/bin", {"/usr/lib/ombrel/ombrel-dhcp-helper"}, "/usr/lib/ombrel/ombrel-dhcp-helper"},
      {"/usr/bin",
       {"/usr/bin/ombrel-dhcp-helper", "/usr/lib/ombrel/ombrel-dhcp-helper"},
       "/usr/bin/ombrel-dhcp-helper"},
      {"/usr/bin", {"/usr/lib/ombrel-dhcp-helper", "/usr/bin/lib/ombrel/ombrel-dhcp-helper"}, ""},
      {"/opt/o", {}, ""},
  };
  for (const auto& c : cases) {
    auto present = [&](const std::string& path) {
      return std::find(c.present.begin(), c.present.end(), path) != c.present.end();
    };
    EXPECT_EQ(FindDhcpHelper(c.exe_dir, present), c.found) << c.exe_dir;
  }
}

TEST(SingleInstanceTest, EachPortOfEachNetworkNamespaceHasItsOwnLock) {
  EXPECT_EQ(InstanceLockPath("/run/user/1000", 32658, "4026531840"),
            "/run/user/1000/ombrel-32658-net4026531840.lock");
  EXPECT_EQ(InstanceLockPath("/r", 32658, ""), "/r/ombrel-32658.lock");
  EXPECT_NE(InstanceLockPath("/r", 32658, "1"), InstanceLockPath("/r", 40000, "1"));
  EXPECT_NE(InstanceLockPath("/r", 32658, "1"), InstanceLockPath("/r", 32658, "2"));
}

}  // namespace
}  // namespace ombrel::shell
