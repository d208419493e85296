#include "engine/core/engine_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/run_info.h"
#include "engine/core/server_config.h"
#include "platform/process.h"

namespace ombrel::engine {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTempDir("ombrel_cfg_");
    ASSERT_FALSE(dir_.empty());
    EndThreadLog();
    ASSERT_EQ(SetEngineLogSize(64000), 0);
    ASSERT_EQ(ResetEngineLog("T"), 0);
    SetConfigDirectory(dir_.c_str());
    UnloadConfig();
  }
  void TearDown() override {
    UnloadConfig();
    SetConfigDirectory(dir_.c_str());  // leaves no path to a removed directory behind
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path() const { return dir_ + "/quillon.cfg"; }

  std::vector<uint8_t> ReadFile() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  static std::string Log() {
    std::string text;
    GetEngineLog(&text);
    return text;
  }
  static ConfigImage Image(const std::vector<uint8_t>& bytes) {
    ConfigImage image{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), image.size()), image.begin());
    return image;
  }
  // A valid image with a proxy host and a marker byte outside the record.
  static ConfigImage ValidImage() {
    ConfigImage image{};
    ConfigRecord r;
    r.SetText(cfg::kProxyHost, cfg::kProxyHostWidth, "proxy.lan");
    std::copy(r.bytes.begin(), r.bytes.end(), image.begin());
    image[3000] = 0x5A;
    uint32_t sum = ConfigChecksum(image);
    for (int i = 0; i < 4; ++i) image[4096 + i] = static_cast<uint8_t>(sum >> (8 * i));
    return image;
  }

  std::string dir_;
};

void ExpectDefaults(const ConfigRecord& r) {
  EXPECT_EQ(r.U32(cfg::kDeviceAddress), 0xC0A80062u);
  EXPECT_EQ(r.U32(cfg::kNetmask), 0xFFFFFF00u);
  EXPECT_EQ(r.U32(cfg::kGateway), 0xC0A80001u);
  EXPECT_EQ(r.U32(cfg::kDns1), 0xC0A80001u);
  EXPECT_EQ(r.U32(cfg::kDns2), 0xC0A80001u);
  EXPECT_EQ(r.Text(cfg::kAgentName, cfg::kAgentNameWidth), "");
  EXPECT_EQ(r.U32(cfg::kServerAddress), 0u);
  EXPECT_EQ(r.U16(cfg::kServerPort), 80);
  EXPECT_EQ(r.Text(cfg::kDigest, cfg::kDigestWidth), kDefaultDigest);
  EXPECT_EQ(r.Text(cfg::kSerial, cfg::kSerialWidth), GetRunId());
  EXPECT_EQ(r.U32(cfg::kFlags), 1u);
  EXPECT_EQ(r.U32(cfg::kMinusOne), 0xFFFFFFFFu);
  EXPECT_EQ(r.U16(cfg::kSegmentSize), 1458);
  EXPECT_EQ(r.Text(cfg::kProxyHost, cfg::kProxyHostWidth), "");
  EXPECT_EQ(r.U16(cfg::kProxyPort), 0);
}

TEST_F(ConfigFileTest, MissingOrShortFileIsReplacedByDefaults) {
  struct Case {
    const char* name;
    int size;  // -1: no file
    const char* message;
  } cases[] = {
      {"missing", -1, "Failed to open configuration file: Error 2\n"},
      {"short", 4099, "Failed to read configuration file: Error"},
      {"empty", 0, "Failed to read configuration file: Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ResetEngineLog("T"), 0);
    UnloadConfig();
    fs::remove(Path());
    if (c.size >= 0) {
      ConfigImage valid = ValidImage();
      WriteFile(std::vector<uint8_t>(valid.begin(), valid.begin() + c.size));
    }
    EXPECT_EQ(LoadConfig(nullptr), 0);
    ExpectDefaults(GetConfigRecord());
    std::string log = Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("ZAVAValidateCfg: Crc fail stored=00000000, actual=a1b2c3d4\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ZAVAWriteCfg: OK\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Serial # = " + GetRunId() + "\n"), std::string::npos) << log;
    // The defaults were written back as a valid file.
    std::vector<uint8_t> file = ReadFile();
    ASSERT_EQ(file.size(), kConfigFileSize);
    EXPECT_TRUE(ConfigImageValid(Image(file)));
  }
}

TEST_F(ConfigFileTest, AnyFlippedByteFailsTheChecksum) {
  for (size_t offset : {size_t{0}, size_t{700}, size_t{3000}, size_t{4095}, size_t{4099}}) {
    SCOPED_TRACE(offset);
    ConfigImage image = ValidImage();
    image[offset] ^= 0x01;
    WriteFile(std::vector<uint8_t>(image.begin(), image.end()));
    ASSERT_EQ(ResetEngineLog("T"), 0);
    UnloadConfig();
    EXPECT_EQ(LoadConfig(nullptr), 0);
    char expected[80];
    std::snprintf(expected, sizeof(expected),
                  "ZAVAValidateCfg: Crc fail stored=%08x, actual=%08x\n",
                  image[4096] | image[4097] << 8 | image[4098] << 16 | image[4099] << 24,
                  ConfigChecksum(image));
    std::string log = Log();
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    ExpectDefaults(GetConfigRecord());
  }
}

// Known answers worked out by hand: the seed 0xA1B2C3D4 plus every
// little-endian word of the first 4,096 bytes, stored little-endian after them.
TEST(ConfigChecksumTest, KnownImages) {
  struct Byte {
    size_t at;
    uint8_t value;
  };
  const struct {
    const char* name;
    std::vector<Byte> bytes;
    uint8_t stored[4];
  } cases[] = {
      {"all zero", {}, {0xD4, 0xC3, 0xB2, 0xA1}},
      // 0xA1B2C3D4 + 0x04030201 = 0xA5B5C5D5
      {"first word", {{0, 0x01}, {1, 0x02}, {2, 0x03}, {3, 0x04}}, {0xD5, 0xC5, 0xB5, 0xA5}},
      // + 0xFFFFFFFF wraps to 0xA5B5C5D4, + 0x61 (word 5) = 0xA5B5C635
      {"wrap and text",
       {{0, 0x01},
        {1, 0x02},
        {2, 0x03},
        {3, 0x04},
        {20, 'a'},
        {4092, 0xFF},
        {4093, 0xFF},
        {4094, 0xFF},
        {4095, 0xFF}},
       {0x35, 0xC6, 0xB5, 0xA5}},
      // The high byte of the last word: 0xA1B2C3D4 + 0x80000000 = 0x21B2C3D4
      {"last byte only", {{4095, 0x80}}, {0xD4, 0xC3, 0xB2, 0x21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigImage image{};
    for (const Byte& b : c.bytes) image[b.at] = b.value;
    const uint32_t want = static_cast<uint32_t>(c.stored[0]) | c.stored[1] << 8 |
                          c.stored[2] << 16 | static_cast<uint32_t>(c.stored[3]) << 24;
    EXPECT_EQ(ConfigChecksum(image), want);
    EXPECT_FALSE(ConfigImageValid(image));
    std::copy(std::begin(c.stored), std::end(c.stored), image.begin() + 4096);
    EXPECT_TRUE(ConfigImageValid(image));
    // The stored word itself is not summed.
    EXPECT_EQ(ConfigChecksum(image), want);
  }
}

TEST_F(ConfigFileTest, ChecksumRoundTripKeepsUnknownBytes) {
  ConfigImage image = ValidImage();
  image[1000] = 0x77;  // inside the record, not a field
  uint32_t sum = ConfigChecksum(image);
  for (int i = 0; i < 4; ++i) image[4096 + i] = static_cast<uint8_t>(sum >> (8 * i));
  WriteFile(std::vector<uint8_t>(image.begin(), image.end()));
  EXPECT_EQ(LoadConfig(nullptr), 1);
  EXPECT_EQ(GetProxyHost(), "proxy.lan");

  ConfigRecord r = GetConfigRecord();
  r.SetText(cfg::kAgentName, cfg::kAgentNameWidth, "agent-7");
  EXPECT_EQ(ZAVAWriteCfg(r), 1);
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), kConfigFileSize);
  EXPECT_EQ(file[1000], 0x77);
  EXPECT_EQ(file[3000], 0x5A);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[20])), "agent-7");
  uint32_t stored = file[4096] | file[4097] << 8 | file[4098] << 16 | file[4099] << 24;
  uint32_t expected = 0xA1B2C3D4;
  for (size_t i = 0; i < 4096; i += 4) {
    expected +=
        file[i] | file[i + 1] << 8 | file[i + 2] << 16 | static_cast<uint32_t>(file[i + 3]) << 24;
  }
  EXPECT_EQ(stored, expected);
  // The file holds credentials: only its owner may read it.
  const fs::perms mode = fs::status(Path()).permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  UnloadConfig();
  EXPECT_EQ(GetAgentName(), "agent-7");
}

TEST_F(ConfigFileTest, ProxySettingsRoundTrip) {
  const std::string long_host(300, 'h');
  const std::string long_user(40, 'u');
  const std::string long_password(40, 'p');
  struct Case {
    const char* host;
    int port;
    const char* user;
    const char* password;
    std::string want_host;
    int want_port;
    std::string want_user;
    std::string want_password;
  } cases[] = {
      {"proxy.lan", 3128, "bob", "s3cret", "proxy.lan", 3128, "bob", "s3cret"},
      {"  proxy.lan\r\n", 8080, " bob ", "\tpw", "proxy.lan", 8080, "bob", "pw"},
      {"my proxy", 65534, "a b\tc", "x\r\ny", "my_proxy", 65534, "a_b_c", "x__y"},
      {"p", 70000, "", "", "p", 80, "", ""},
      {"p", 65535, "", "", "p", 80, "", ""},
      {"p", -1, "", "", "p", 80, "", ""},
      {"p", 0, "", "", "p", 80, "", ""},
      {nullptr, 1, nullptr, nullptr, "", 1, "", ""},
      {long_host.c_str(), 1, long_user.c_str(), long_password.c_str(), std::string(255, 'h'), 1,
       std::string(31, 'u'), std::string(31, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_host.substr(0, 20));
    EXPECT_EQ(SetProxySettings(c.host, c.port, c.user, c.password), 0);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "in memory" : "reloaded");
      EXPECT_EQ(GetProxyHost(), c.want_host);
      EXPECT_EQ(GetProxyPort(), c.want_port);
      EXPECT_EQ(GetProxyUser(), c.want_user);
      EXPECT_EQ(GetProxyPassword(), c.want_password);
      UnloadConfig();
    }
  }
  // Where the settings sit in the file.
  SetProxySettings("ph", 0x1F90, "pu", "pp");
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), kConfigFileSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[652])), "ph");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[588])), "pu");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[620])), "pp");
  EXPECT_EQ(file[908], 0x90);
  EXPECT_EQ(file[909], 0x1F);
}

TEST_F(ConfigFileTest, LoadFillsServerHostAndSegmentSize) {
  ConfigRecord r;
  r.SetU32(cfg::kServerAddress, 0x0A000105);
  r.SetU16(cfg::kServerPort, 8080);
  ConfigImage image{};
  std::copy(r.bytes.begin(), r.bytes.end(), image.begin());
  uint32_t sum = ConfigChecksum(image);
  for (int i = 0; i < 4; ++i) image[4096 + i] = static_cast<uint8_t>(sum >> (8 * i));
  EXPECT_EQ(LoadConfig(&image), 1);
  EXPECT_EQ(GetConfiguredServerHost(), "10.0.1.5");
  EXPECT_EQ(GetConfiguredServerAddress(), 0x0A000105u);
  EXPECT_EQ(GetConfiguredServerPort(), 8080);
  EXPECT_EQ(GetConfiguredSegmentSize(), 1458);
  EXPECT_EQ(GetProxyPort(), 80);

  CServerConfig* server = GetConfiguredServer();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->host, "10.0.1.5");
  EXPECT_EQ(server->port, 8080);
  EXPECT_EQ(server->address, 0x0A000105u);
  EXPECT_EQ(server->extra, "");  // this image carries no digest
  FreeServerConfig(server);

  // A later change of the record shows in the next descriptor.
  ConfigRecord changed = GetConfigRecord();
  changed.SetText(cfg::kServerHost, cfg::kServerHostWidth, "tests.lan");
  changed.SetU16(cfg::kServerPort, 0);
  std::memcpy(changed.bytes.data() + cfg::kDigest, kDefaultDigest, cfg::kDigestWidth);
  ZAVAWriteCfg(changed);
  server = GetConfiguredServer();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->host, "tests.lan");
  EXPECT_EQ(server->port, 80);
  EXPECT_EQ(server->extra, kDefaultDigest);
  FreeServerConfig(server);
}

TEST_F(ConfigFileTest, NoFileKeepsSettingsInMemoryOnly) {
  SetProxySettings("before", 1, "", "");
  SetConfigDirectory(nullptr);
  EXPECT_EQ(GetConfigPath(), "");
  fs::remove(Path());
  EXPECT_EQ(GetProxyHost(), "before");
  SetProxySettings("after", 2, "", "");
  EXPECT_EQ(GetProxyHost(), "after");
  EXPECT_FALSE(fs::exists(Path()));
  UnloadConfig();  // without a file the next load falls back to the defaults
  EXPECT_EQ(GetProxyHost(), "");
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(ConfigFileTest, ReadersNeverSeeAHalfWrittenSetting) {
  const std::string a(200, 'a');
  const std::string b(150, 'b');
  SetProxySettings(a.c_str(), 1, "", "");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string host = GetProxyHost();
        if (host != a && host != b) ++bad;
      }
    });
  }
  SetConfigDirectory(nullptr);  // keep the disk out of the loop
  for (int i = 0; i < 300; ++i) SetProxySettings(i % 2 ? a.c_str() : b.c_str(), 1, "", "");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(TrimToTokenTest, TrimsAndJoins) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  host  ", "host"}, {"a b\tc\rd\ne", "a_b_c_d_e"},
      {"\t\r\n", ""},       {"", ""},
      {"x  y", "x__y"},     {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimToToken(c.in), c.out);
    char buf[8];
    size_t n = TrimToToken(buf, sizeof(buf), c.in);
    EXPECT_EQ(std::string(buf, n), std::string(c.out).substr(0, 7));
    EXPECT_EQ(buf[n], '\0');
  }
}

}  // namespace
}  // namespace ombrel::engine
