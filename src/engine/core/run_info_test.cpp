/*
 * Tests the run-information functions. Where a result can be checked exactly, they feed fixed
 * inputs. The live machine functions are checked only for shape: identifier lengths, hexadecimal
 * digits, and agreement with the pure helpers. The per-origin identifier test drives the secret
 * file through a temporary folder: a fresh file, a second file, a damaged file and an unwritable
 * path. Several tests change process-wide state: TZ, the secret file path, the configuration
 * record and the connection text.
 */
#include "engine/core/run_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <utility>
#include <string>

#include "engine/core/engine_config.h"
#include "engine/core/engine_log.h"
#include "engine/core/run_context.h"
#include "engine/core/sha1.h"
#include "engine/core/wifi_stats.h"
#include "platform/machine_info.h"
#include "platform/process.h"

namespace ombrel::engine {
namespace {

TEST(DigestTextTest, FortyCharactersPassAnythingElseIsHashed) {
  // The letters a to f are lower case here, so the first case shows that a 40-character text is
  // kept exactly as given, while hashed results come out upper case.
  const std::string forty = "0123456789ABCDEF0123456789abcdef01234567";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {forty, forty},
      {"  " + forty + "\n", forty},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {" abc\t", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      // 39 characters: hashed, not kept (SHA-1 from sha1sum)
      {forty.substr(1), "C7A3776051F095F398420D1666EBC685C89B7967"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DigestText(c.in), c.out);
  }
  // Thirty-nine characters is one short of the kept length, so the text is hashed and does not
  // come back unchanged.
  EXPECT_NE(DigestText(forty.substr(1)), forty.substr(1));
  // Forty-one characters is also hashed, and the digest is again 40 characters long.
  EXPECT_EQ(DigestText(forty + "8").size(), 40u);
}

TEST(DigestTextTest, Sha1AcrossBlockBoundaries) {
  // Lengths around the padding boundary (55/56/64 bytes) and a long input.
  struct Case {
    std::string in;
    std::string hex;
  } cases[] = {
      {std::string(55, 'a'), "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
      {std::string(56, 'a'), "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
      {std::string(64, 'a'), "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(DigestText(c.in), c.hex);
  }
}

TEST(RunIdTest, FromMachineIdOrTime) {
  // The time-based run identifiers use local time, so UTC gives the same expected text on every
  // machine.
  ASSERT_TRUE(platform::SetEnv("TZ", "UTC"));
  const int64_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    std::string machine;
    std::string run;
  } cases[] = {
      {"A9993E364706816ABA3E25717850C26C9CD0D89D", "QLN25717850C26C9CD0D89D"},
      {"0123456789A", "QLN0123456789A"},
      {"0123456789", "QLN231114221320"},
      {"", "QLN231114221320"},
  };
  // A 40-character identifier keeps its last 20 characters after "QLN". An 11-character one has
  // fewer than 20, so all of it is kept. Ten characters and the empty text fall back to the time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(MakeRunId(c.machine, when), c.run);
  }
}

TEST(RunIdTest, MachineIdentityIsADigestOfKeyAndHostName) {
  // SHA-1 of "abc-host", "00000000-host" and "abc-", from sha1sum.
  EXPECT_EQ(MakeMachineId("abc", "host"), "DFE46C9DA9DA12A2566FB7D7D443300411547D03");
  EXPECT_EQ(MakeMachineId("", "host"), "A41D2131CAB02EFAC3CF6FAF8CB2FBC5D89A5076");
  EXPECT_EQ(MakeMachineId("abc", ""), "7F92072E342902F60DB82A5B18A515A24D853963");
  // These are the live identifiers of the calling thread: 40 characters long, with the run
  // identifier carrying the last 20 of them.
  std::string id = GetMachineId();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(GetRunId(), "QLN" + id.substr(20));
  // Repeated calls agree, so the run identifier is stable within the process.
  EXPECT_EQ(GetRunId(), GetRunId());
}

TEST(MachineIdTest, AKeyedHashOfTheOrigin) {
  // From: printf 'https://a.example:443' | openssl dgst -sha256 -hmac key
  EXPECT_EQ(MachineIdForOrigin("key", "https://a.example:443"),
            "4370675A1530165109843624397E01BC7CE18CA8");
  // The same origin under a different key gives a different identifier, so the secret, not the
  // origin alone, decides it.
  EXPECT_NE(MachineIdForOrigin("other key", "https://a.example:443"),
            MachineIdForOrigin("key", "https://a.example:443"));
}

// The machine identifier of a run of a page from `origin` ("" for none), and
// the run identifier that carries it.
std::pair<std::string, std::string> IdsOfARunFrom(const std::string& origin) {
  RunContextRef run = NewRunContext();
  run->target_policy.origin = origin;
  // The two calls inside this scope see the new run, with its origin, as the calling thread's run.
  ScopedRun attached(run);
  return {GetMachineId(), GetRunId()};
}

TEST(MachineIdTest, EachSiteSeesItsOwnIdentifierEveryTime) {
  // A fresh folder means the key file does not exist yet, so the first use below has to make it.
  const std::filesystem::path dir = platform::MakeTempDir("ombrel-machine-key-");
  const std::string key = (dir / kMachineSecretFileName).string();
  // Set before any run, so every identifier below is keyed from this file.
  SetMachineSecretFile(key);
  const auto a = IdsOfARunFrom("https://a.example:443");
  const auto b = IdsOfARunFrom("https://b.example:443");
  const auto local = IdsOfARunFrom("");
  // The same origin asked again gives the same pair, and each run gets its own context.
  EXPECT_EQ(IdsOfARunFrom("https://a.example:443"), a);
  EXPECT_NE(a.first, b.first);
  EXPECT_NE(a.first, local.first);
  // A run with no origin shows the machine's own identifier, not a keyed one.
  EXPECT_EQ(local.first, GetLocalMachineId());
  for (const auto& [machine, run] : {a, b, local}) {
    SCOPED_TRACE(machine);
    EXPECT_EQ(machine.size(), 40u);
    // Upper-case hexadecimal only, matching the format of the machine's own identifier.
    EXPECT_EQ(machine.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(run, "QLN" + machine.substr(20));
  }
  // The key was made once, for the user only, and a later process reads it.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second file holds a different key, so the same origin changes its identifier.
  SetMachineSecretFile((dir / "another.key").string());
  EXPECT_NE(IdsOfARunFrom("https://a.example:443"), a);
  // Going back to the first file gives the first pair again, so the key is read from the file
  // rather than made anew.
  SetMachineSecretFile(key);
  EXPECT_EQ(IdsOfARunFrom("https://a.example:443"), a);

  // A key file that holds no key is replaced, for good.
  { std::ofstream(key, std::ios::trunc) << "not a key\n"; }
  // Switching away and back makes the damaged file be read again instead of a key held from
  // before.
  SetMachineSecretFile((dir / "another.key").string());
  SetMachineSecretFile(key);
  const auto renewed = IdsOfARunFrom("https://a.example:443");
  EXPECT_NE(renewed, a);
  // A second switch away and back gives the renewed pair, so the replacement key was written into
  // the file.
  SetMachineSecretFile((dir / "another.key").string());
  SetMachineSecretFile(key);
  EXPECT_EQ(IdsOfARunFrom("https://a.example:443"), renewed);

  // Without a file that can be written, the process still keeps one key.
  SetMachineSecretFile((dir / "no" / "such" / "folder" / "key").string());
  // With a path whose folder does not exist, identifiers still agree within the process and still
  // differ from the machine's own.
  const auto unkept = IdsOfARunFrom("https://a.example:443");
  EXPECT_EQ(IdsOfARunFrom("https://a.example:443"), unkept);
  EXPECT_NE(unkept.first, GetLocalMachineId());
  // The path is reset before the folder holding the key is removed.
  SetMachineSecretFile("");
  std::filesystem::remove_all(dir);
}

TEST(RunInfoTest, RunTimeAndVersionTexts) {
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 days, 0 hours, 0 mins"},
      {59, "0 days, 0 hours, 0 mins"},
      {86399, "0 days, 23 hours, 59 mins"},
      {90061, "1 days, 1 hours, 1 mins"},
  };
  // Minutes are cut down, not rounded: 59 s gives 0 mins, and 86399 s gives 23 hours 59 mins.
  // 90061 = 86400 + 3600 + 60 + 1 gives 1 of each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatRunTime(c.seconds), c.text);
  }
  EXPECT_EQ(GetApiVersion(), 0x03000028u);
  EXPECT_EQ(GetApiVersionText(), "V3.0.0.40");
  EXPECT_EQ(GetVersionLine(), "V3.0.0.40  Built: Feb 28 2025 14:16:56");
  // The run time counts from the first call of a run-time function, which is well under an hour
  // into a test process.
  EXPECT_LT(GetRunTimeSeconds(), 3600u);
}

TEST(RunInfoTest, OperatingSystemFromOsReleaseAndKernel) {
  const std::string kernel = "Linux 6.1.0-18-amd64";
  struct Case {
    const char* what;
    std::string os_release;
    std::string kernel;
    std::string name;
  } cases[] = {
      {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       kernel, "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
      {"name and version", "NAME=\"Fedora Linux\"\nVERSION=\"39 (Workstation Edition)\"\n", kernel,
       "Fedora Linux 39 (Workstation Edition), Linux 6.1.0-18-amd64"},
      {"unquoted name alone", "ID=alpine\nNAME=Alpine\n", kernel, "Alpine, Linux 6.1.0-18-amd64"},
      {"single quotes", "PRETTY_NAME='Arch \\Linux'\n", kernel, "Arch \\Linux, Linux 6.1.0-18-amd64"},
      {"escapes in double quotes", "PRETTY_NAME=\"Say \\\"hi\\\" \\$x\"", kernel,
       "Say \"hi\" $x, Linux 6.1.0-18-amd64"},
      {"comments and longer keys are not the key",
       "# PRETTY_NAME=\"Commented\"\nPRETTY_NAME_X=\"Other\"\n  PRETTY_NAME=\"Real\"\r\n", kernel,
       "Real, Linux 6.1.0-18-amd64"},
      // What the file says reaches reports and a page's audit.
      {"control characters", "PRETTY_NAME=\"A\tB\x1b[31m C\x7f\"", kernel,
       "A B [31m C, Linux 6.1.0-18-amd64"},
      {"bytes beyond ASCII", "PRETTY_NAME=\"D\xc3\xa9" "bian\"", kernel,
       "D??bian, Linux 6.1.0-18-amd64"},
      {"no os-release", "", kernel, kernel},
      {"no kernel", "PRETTY_NAME=\"Debian\"", "", "Debian"},
      {"nothing at all", "", "", "unknown"},
      {"overlong name", "PRETTY_NAME=\"" + std::string(500, 'x') + "\"", kernel,
       std::string(kMaxOsNameLength, 'x')},
  };
  // Taken from the cases above: a tab becomes a space, while ESC and DEL are dropped. Each byte
  // above ASCII becomes '?'. A backslash stays literal inside single quotes but escapes the next
  // character inside double quotes. A 500-character name is cut at kMaxOsNameLength, which leaves
  // no room for the kernel part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OsNameFromRelease(c.os_release, c.kernel), c.name);
  }

  // This machine's own, as every report's console section shows it.
  const std::string own = GetOsName();
  // The live name is the pure function applied to this machine's own os-release and kernel texts.
  EXPECT_EQ(own, OsNameFromRelease(platform::ReadOsRelease(), platform::ReadKernelName()));
  EXPECT_NE(own.find(platform::ReadKernelName()), std::string::npos) << own;
  EXPECT_NE(own, "Windows8");
}

TEST(RunInfoTest, ConnectionText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"WiFi", "WiFi"}, {"  Ethernet", "Ethernet"},
      {"-", ""},        {"  -", ""},
      {"", ""},         {"- x", "- x"},
      {nullptr, ""},    {"Unknown ", "Unknown "},
  };
  // Setting "previous" first shows that each call replaces the old text or clears it. Only a lone
  // "-", after blanks, clears: "- x" and a trailing blank are kept, and nullptr clears too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    SetConnectionText("previous");
    SetConnectionText(c.in);
    EXPECT_EQ(GetConnectionText(), c.out);
  }
}

TEST(RunInfoTest, DefaultSessionIdFromAgentNameAndTitle) {
  SetConfigDirectory(nullptr);
  ConfigRecord r = GetConfigRecord();
  struct Case {
    const char* name;
    const char* title;
    const char* id;
  } cases[] = {{"", "ignored", "rta."}, {"agent", "lab", "agent/lab"}, {"agent", "", "agent/"}};
  // An empty agent name gives "rta." whatever the title is. An empty title still gives the name
  // followed by "/".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    r.SetText(cfg::kAgentName, cfg::kAgentNameWidth, c.name);
    r.SetText(cfg::kAgentTitle, cfg::kAgentTitleWidth, c.title);
    // The record is written back before each check, so the session id is read from the stored
    // configuration.
    ZAVAWriteCfg(r);
    EXPECT_EQ(GetDefaultSessionId(), c.id);
  }
}

TEST(WifiStatsTest, FirstConnectedInterfaceGivesTheReading) {
  const std::string header =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
  struct Case {
    const char* name;
    std::string rows;
    int rc;
    int signal;
    int quality;
  } cases[] = {
      {"connected",
       " wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n", 0, -40,
       100},
      {"weak", " wlp2s0: 0000   35.  -75.  -256.       0      0      0      3      0        0\n", 0,
       -75, 50},
      {"second connected",
       "  wlan0: 0000    0     0     0         0      0      0      0      0        0\n"
       "  wlan1: 0000   52.  -58.  -256        0      0      0      0      0        0\n",
       0, -58, 74},
      {"disconnected",
       " wlan0: 0000    0     0     0        0      0      0      0      0      0\n", -7, 0, 0},
      {"no interfaces", "", -7, 0, 0},
      {"malformed", " wlan0: zz\n", -7, 0, 0},
      {"absurd link", " wlan0: 0000 99999999999.  -40.  -256   0  0  0  0  0   0\n", -7, 0, 0},
      {"link above the scale", " wlan0: 0000   94.  -16.  -256   0  0  0  0  0   0\n", 0, -16, 100},
  };
  // The expected quality equals link × 100 / 70, cut down and capped at 100. For example, 52 gives
  // 5200 / 70 = 74, and 94 gives 134, shown as 100. A row reading all zeros is passed over for the
  // next interface.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int signal = 0;
    int quality = 0;
    EXPECT_EQ(WifiInfoFromStats(header + c.rows, &signal, &quality), c.rc);
    EXPECT_EQ(signal, c.signal);
    EXPECT_EQ(quality, c.quality);
  }
  // With empty text, the call answers -7 even when both output pointers are null.
  EXPECT_EQ(WifiInfoFromStats("", nullptr, nullptr), -7);
}

TEST(WifiStatsTest, ThisMachineAnswersWithAReadingOrNone) {
  int signal = 0;
  int quality = 0;
  int rc = GetWifiInfo(&signal, &quality);
  // On a live machine, only a reading or "none" may come back, and a reading's quality stays on
  // the 0 to 100 scale.
  EXPECT_TRUE(rc == 0 || rc == -7) << rc;
  if (rc == 0) {
    EXPECT_GE(quality, 0);
    EXPECT_LE(quality, 100);
  }
}

}  // namespace
}  // namespace ombrel::engine
