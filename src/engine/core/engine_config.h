#pragma once

// The engine's persistent configuration: a fixed-size binary file
// ("quillon.cfg") of 1,024 little-endian 32-bit words and a checksum word. The
// engine uses the first 1,168 bytes as its record; the rest of the file is kept
// as read and written back unchanged. Field offsets are fixed because the file
// outlives versions.
//
// All calls are thread-safe: the record is loaded once, on first use, and every
// access takes the configuration lock. Getters return copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel::engine {

struct CServerConfig;

inline constexpr size_t kConfigWords = 1024;
inline constexpr size_t kConfigFileSize = kConfigWords * 4 + 4;  // 4,100
inline constexpr size_t kConfigRecordSize = 1168;
inline constexpr uint32_t kConfigChecksumSeed = 0xA1B2C3D4;
inline constexpr const char* kConfigFileName = "quillon.cfg";

// Byte offsets of the record's fields.
namespace cfg {
inline constexpr size_t kDeviceAddress = 0;  // u32, host order
inline constexpr size_t kNetmask = 4;
inline constexpr size_t kGateway = 8;
inline constexpr size_t kDns1 = 12;
inline constexpr size_t kDns2 = 16;
inline constexpr size_t kAgentName = 20;  // text, 32 bytes
inline constexpr size_t kAgentNameWidth = 32;
inline constexpr size_t kServerAddress = 52;  // u32, host order
inline constexpr size_t kServerPort = 56;     // u16
inline constexpr size_t kDigest = 58;         // 40 hex characters
inline constexpr size_t kDigestWidth = 40;
inline constexpr size_t kDigestEnd = 98;    // one zero byte
inline constexpr size_t kServerHost = 100;  // text, 256 bytes
inline constexpr size_t kServerHostWidth = 256;
inline constexpr size_t kSerial = 356;  // text, 42 bytes
inline constexpr size_t kSerialWidth = 42;
inline constexpr size_t kFlags = 398;        // u32
inline constexpr size_t kMinusOne = 406;     // i32, -1
inline constexpr size_t kSegmentSize = 452;  // u16
inline constexpr size_t kAgentTitle = 454;   // text, 64 bytes
inline constexpr size_t kAgentTitleWidth = 64;
inline constexpr size_t kProxyUser = 588;  // text, 32 bytes
inline constexpr size_t kProxyUserWidth = 32;
inline constexpr size_t kProxyPassword = 620;  // text, 32 bytes
inline constexpr size_t kProxyPasswordWidth = 32;
inline constexpr size_t kProxyHost = 652;  // text, 256 bytes
inline constexpr size_t kProxyHostWidth = 256;
inline constexpr size_t kProxyPort = 908;       // u16, 0 = 80
inline constexpr size_t kAgentTitleCopy = 910;  // text, 256 bytes
inline constexpr size_t kAgentTitleCopyWidth = 256;
}  // namespace cfg

inline constexpr const char* kDefaultDigest = "5D1E0B77C3A94F28E6B0D4197A3C8E52F0B6D913";
inline constexpr uint16_t kDefaultSegmentSize = 1458;

// The 4,100-byte file image.
using ConfigImage = std::array<uint8_t, kConfigFileSize>;

// The record the engine works with: the first 1,168 bytes of the image.
struct ConfigRecord {
  std::array<uint8_t, kConfigRecordSize> bytes{};

  uint32_t U32(size_t offset) const;
  uint16_t U16(size_t offset) const;
  void SetU32(size_t offset, uint32_t value);
  void SetU16(size_t offset, uint16_t value);
  // A NUL-terminated text within width bytes (never reads past the width).
  std::string Text(size_t offset, size_t width) const;
  // Stores at most width - 1 bytes and zero-fills the rest of the field.
  void SetText(size_t offset, size_t width, std::string_view text);
};

// 0xA1B2C3D4 plus the sum of the first 1,024 little-endian words, mod 2^32.
uint32_t ConfigChecksum(const ConfigImage& image);
// True when the stored checksum word matches the computed one.
bool ConfigImageValid(const ConfigImage& image);

// nullptr: no configuration file for the rest of the process (the record lives
// in memory only). Otherwise the file is directory + "/quillon.cfg". Without a
// call, "quillon.cfg" in the current directory is used. The record already in
// memory is kept either way.
void SetConfigDirectory(const char* directory);
// The file in use, "" when none.
std::string GetConfigPath();

// Loads the configuration now: from image when given, otherwise from the file.
// A missing, short or corrupt configuration is replaced by the defaults.
// Returns 1 when the loaded image checks, 0 when the defaults were needed.
int LoadConfig(const ConfigImage* image);
// Forgets the loaded record, so that the next access loads again.
void UnloadConfig();

// A copy of the current record (loads on first use).
ConfigRecord GetConfigRecord();
// Stores the record, recomputes the checksum and writes the file (when one is
// in use). 1 when the stored image checks, else 0.
int ZAVAWriteCfg(const ConfigRecord& record);
inline int WriteConfig(const ConfigRecord& record) {
  return ZAVAWriteCfg(record);
}

// Cleans each text with TrimToToken (host at most 255 characters, user and
// password at most 31), stores 0 for a port outside 0..65534 and writes the
// record. Null texts count as empty. Returns 0.
int SetProxySettings(const char* host, int port, const char* user, const char* password);

std::string GetProxyHost();
int GetProxyPort();  // 80 when none is set
std::string GetProxyUser();
std::string GetProxyPassword();
std::string GetAgentName();
std::string GetAgentTitle();
// The configured test server: host-order address, port, host text (the dotted
// address when no host text was stored) and access digest.
uint32_t GetConfiguredServerAddress();
int GetConfiguredServerPort();
std::string GetConfiguredServerHost();
std::string GetConfiguredDigest();
// A new descriptor of the configured server (free it with FreeServerConfig):
// the stored address, port (80 when 0) and host text, with the access digest
// as its extra text. Made afresh from the current record on every call, so it
// always reflects the latest settings. Null when no host is configured.
CServerConfig* GetConfiguredServer();
uint32_t GetConfigFlags();
int GetConfiguredSegmentSize();

// text without leading and trailing white space, with every inner space, tab,
// CR or LF replaced by "_".
std::string TrimToToken(std::string_view text);
// The same into out (at most out_size - 1 characters, always terminated).
// Returns the length written.
size_t TrimToToken(char* out, size_t out_size, const char* text);

}  // namespace ombrel::engine
