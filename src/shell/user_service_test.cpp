#include "shell/user_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/user_dirs.h"

namespace ombrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(UnitTextTest, ArgumentsAreQuotedSoTheServiceManagerPassesThemUnchanged) {
  const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"-p40000", "\"-p40000\""},
      {"cert=/home/a b/c.pem", "\"cert=/home/a b/c.pem\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"", "\"\""},
      {"a\nExecStartPre=/bin/evil", ""},
      {"tab\there", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteUnitArgument(c.arg), c.quoted);
  }
}

TEST(UnitTextTest, CarriesTheOptionsWithoutTheServiceKeywords) {
  const std::string text = MakeUnitText(
      "/opt/ombrel/ombrel", {"/opt/ombrel/ombrel", "-p40000", "REINSTALL", "managed", "nogui"});
  EXPECT_NE(text.find("\nExecStart=\"/opt/ombrel/ombrel\" \"nogui\" \"-p40000\" \"managed\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Description=Hallvane Ombrel (Ombrel)\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(MakeUnitText("/opt/ombrel/ombrel", {"x", "-pa\nb"}), "");
  // Variables are expanded in the arguments only: the program's "$" stays.
  EXPECT_NE(MakeUnitText("/opt/a$b 100%/ombrel", {"x", "$b"})
                .find("\nExecStart=\"/opt/a$b 100%%/ombrel\" \"nogui\" \"$$b\"\n"),
            std::string::npos);
  // A program the service manager would refuse to run is not registered.
  for (const char* program : {"/opt/it's/ombrel", "/opt/\"q\"/ombrel", "/opt/b\\s/ombrel"})
    EXPECT_EQ(MakeUnitText(program, {"x"}), "") << program;
}

// The package's default unit is the one "install" writes for an installed
// program without options, so the two never drift apart.
TEST(UnitTextTest, ThePackagedUnitIsTheOneInstallWrites) {
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/packaging/ombrel.service");
  std::stringstream packaged;
  packaged << in.rdbuf();
  EXPECT_EQ(packaged.str(), MakeUnitText("/usr/bin/ombrel", {"/usr/bin/ombrel"}));
}

// Checked by the service manager's own tool, which also finds the program the
// unit names: installed in a folder whose name the unit has to quote, too.
// The project's packages provide the tool: without it the unit would go
// unchecked, so its absence fails.
TEST(UnitTextTest, TheServiceManagerAcceptsTheUnit) {
  ASSERT_EQ(platform::RunProgram({"systemd-analyze", "--version"}), 0)
      << "systemd-analyze is missing: install systemd (scripts/install-deps.sh)";
  const std::string dir = platform::MakeTempDir("ombrel-unit-");
  for (const char* folder : {"plain", "a$HOME b", "100%"}) {
    SCOPED_TRACE(folder);
    const std::string program = dir + "/" + folder + "/true";
    fs::create_directories(dir + "/" + folder);
    fs::copy_file("/bin/true", program);
    const std::string unit = dir + "/ombrel.service";
    std::ofstream(unit) << MakeUnitText(program, {program, "install", "-p40000", "quiet", "$HOME"});
    std::string output;
    const int rc = platform::RunProgram({"systemd-analyze", "verify", "--man=no", unit}, &output);
    EXPECT_EQ(rc, 0) << output;
  }
  fs::remove_all(dir);
}

class UserServiceTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = platform::MakeTempDir("ombrel-units-") + "/systemd/user"; }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path().parent_path()); }

  // A stand-in for systemctl that records its calls and fails "enable" on
  // demand, as the real one does when the start fails: after the link.
  UserService Make() {
    return UserService(dir_, "/usr/bin/ombrel", [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      if (!enable_fails_ || argv.size() <= 2 || argv[2] != "enable") return 0;
      fs::create_directories(dir_ + "/default.target.wants");
      fs::create_symlink(dir_ + "/ombrel.service", dir_ + "/default.target.wants/ombrel.service");
      return 1;
    });
  }

  std::string dir_;
  std::vector<std::string> calls_;
  bool enable_fails_ = false;
};

TEST_F(UserServiceTest, InstallWritesAndEnablesTheUnitAndUninstallRemovesIt) {
  UserService service = Make();
  EXPECT_FALSE(service.Exists());
  testing::internal::CaptureStdout();
  service.Install({"/usr/bin/ombrel", "install", "-p40000"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Hallvane Ombrel (Ombrel) service installed OK\n");
  EXPECT_TRUE(service.Exists());
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl --user daemon-reload",
                                              "systemctl --user enable --now ombrel.service"}));
  std::stringstream unit;
  unit << std::ifstream(service.UnitPath()).rdbuf();
  EXPECT_NE(unit.str().find("ExecStart=\"/usr/bin/ombrel\" \"nogui\" \"-p40000\"\n"),
            std::string::npos);

  // What disable would have left without a running service manager goes too.
  fs::create_directories(dir_ + "/default.target.wants");
  fs::create_symlink(service.UnitPath(), dir_ + "/default.target.wants/ombrel.service");
  calls_.clear();
  testing::internal::CaptureStdout();
  service.Uninstall();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Uninstall service: service deleted\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl --user disable --now ombrel.service",
                                              "systemctl --user daemon-reload"}));
  EXPECT_FALSE(service.Exists());
  EXPECT_FALSE(fs::is_symlink(dir_ + "/default.target.wants/ombrel.service"));
}

TEST_F(UserServiceTest, ARegistrationTheManagerRefusedIsNotLeftBehind) {
  enable_fails_ = true;
  UserService service = Make();
  testing::internal::CaptureStdout();
  service.Install({"/usr/bin/ombrel", "install"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Hallvane Ombrel (Ombrel) service failed to install. Error 1\n");
  EXPECT_FALSE(service.Exists());
  EXPECT_FALSE(fs::is_symlink(service.WantsLinkPath()));
}

TEST_F(UserServiceTest, UnsafeArgumentsAndMissingUnitsAreReported) {
  UserService service = Make();
  testing::internal::CaptureStdout();
  service.Install({"/usr/bin/ombrel", "install", "-p1\n[Service]"});
  service.Uninstall();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Hallvane Ombrel (Ombrel) service failed to install. Error 22\n"
            "Uninstall service: Hallvane Ombrel (Ombrel) service not found\n");
  EXPECT_FALSE(service.Exists());
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace ombrel::shell
