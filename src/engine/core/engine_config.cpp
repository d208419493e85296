#include "engine/core/engine_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/core/engine_log.h"
#include "engine/core/run_info.h"
#include "engine/core/server_config.h"
#include "platform/private_file.h"
#include "platform/process.h"

namespace ombrel::engine {

uint32_t ConfigRecord::U32(size_t offset) const {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

uint16_t ConfigRecord::U16(size_t offset) const {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void ConfigRecord::SetU32(size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void ConfigRecord::SetU16(size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::string ConfigRecord::Text(size_t offset, size_t width) const {
  const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
  return std::string(p, strnlen(p, width));
}

void ConfigRecord::SetText(size_t offset, size_t width, std::string_view text) {
  size_t n = std::min(text.size(), width - 1);
  std::memcpy(bytes.data() + offset, text.data(), n);
  std::memset(bytes.data() + offset + n, 0, width - n);
}

namespace {

uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string Dotted(uint32_t host_order) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xFF,
                (host_order >> 8) & 0xFF, host_order & 0xFF);
  return text;
}

// Every access to the record, the image and the path takes the lock; the
// first access loads the record.
struct ConfigState {
  std::mutex mutex;
  bool loaded = false;
  bool use_file = true;
  std::string path = kConfigFileName;
  ConfigImage image{};
  ConfigRecord record;
};

ConfigState& Config() {
  static ConfigState* state = new ConfigState();  // lives for the process
  return *state;
}

uint32_t StoredChecksum(const ConfigImage& image) {
  return LoadLE32(image.data() + kConfigWords * 4);
}

void CopyRecordFromImage(ConfigState& c) {
  std::copy_n(c.image.begin(), kConfigRecordSize, c.record.bytes.begin());
}

bool VerifyLocked(ConfigState& c) {
  uint32_t stored = StoredChecksum(c.image);
  uint32_t actual = ConfigChecksum(c.image);
  if (stored == actual) return true;
  LogPrintf("ZAVAValidateCfg: Crc fail stored=%08x, actual=%08x\n", stored, actual);
  return false;
}

int WriteLocked(ConfigState& c, const ConfigRecord& record) {
  // The record goes into the image before the checksum is taken, so the file
  // always carries the checksum of what it holds.
  std::copy(record.bytes.begin(), record.bytes.end(), c.image.begin());
  StoreLE32(c.image.data() + kConfigWords * 4, ConfigChecksum(c.image));
  if (c.use_file) {
    std::FILE* f = platform::OpenOwnerOnlyForWrite(c.path.c_str());
    if (f == nullptr) {
      LogErrorCode("Failed to open configuration file");
    } else {
      size_t written = std::fwrite(c.image.data(), 1, c.image.size(), f);
      // A full disk may only show when the data is flushed.
      if (std::fflush(f) != 0) written = 0;
      std::fclose(f);
      if (written == c.image.size()) {
        LogText("ZAVAWriteCfg: OK\n");
      } else {
        LogPrintf("ZAVAWriteCfg error: wrote %d of %d bytes\n", static_cast<int>(written),
                  static_cast<int>(c.image.size()));
      }
    }
  }
  CopyRecordFromImage(c);
  return VerifyLocked(c) ? 1 : 0;
}

ConfigRecord DefaultRecord() {
  ConfigRecord r;
  r.SetU32(cfg::kDeviceAddress, 0xC0A80062);  // 192.168.0.98
  r.SetU32(cfg::kNetmask, 0xFFFFFF00);
  r.SetU32(cfg::kGateway, 0xC0A80001);
  r.SetU32(cfg::kDns1, 0xC0A80001);
  r.SetU32(cfg::kDns2, 0xC0A80001);
  r.SetU16(cfg::kServerPort, 80);
  std::memcpy(r.bytes.data() + cfg::kDigest, kDefaultDigest, cfg::kDigestWidth);
  r.SetText(cfg::kSerial, cfg::kSerialWidth, GetLocalRunId());
  r.SetU32(cfg::kFlags, 1);
  r.SetU32(cfg::kMinusOne, 0xFFFFFFFF);
  r.SetU16(cfg::kSegmentSize, kDefaultSegmentSize);
  return r;
}

int LoadLocked(ConfigState& c, const ConfigImage* given) {
  c.image.fill(0);
  if (given != nullptr) {
    c.image = *given;
  } else if (c.use_file) {
    std::FILE* f = std::fopen(c.path.c_str(), "rb");
    if (f == nullptr) {
      LogErrorCode("Failed to open configuration file");
    } else {
      size_t n = std::fread(c.image.data(), 1, c.image.size(), f);
      int error = platform::LastOsError();
      std::fclose(f);
      if (n != c.image.size()) {
        LogErrorCode("Failed to read configuration file", error);
        c.image.fill(0);
      }
      LogPrintf("Load config. Size = %d bytes\n", static_cast<int>(n));
    }
  }
  int valid = VerifyLocked(c) ? 1 : 0;
  if (!valid) {
    // Whatever else the bad image held is not trusted either.
    c.image.fill(0);
    if (WriteLocked(c, DefaultRecord()) == 0) LogText("Failed to set default configuration\n");
  }
  CopyRecordFromImage(c);
  if (c.record.Text(cfg::kServerHost, cfg::kServerHostWidth).empty()) {
    uint32_t address = c.record.U32(cfg::kServerAddress);
    if (address != 0) c.record.SetText(cfg::kServerHost, cfg::kServerHostWidth, Dotted(address));
  }
  if (c.record.U16(cfg::kSegmentSize) == 0) c.record.SetU16(cfg::kSegmentSize, kDefaultSegmentSize);
  LogPrintf("Serial # = %s\n", GetRunId().c_str());
  c.loaded = true;
  return valid;
}

// Takes the lock and loads on first use.
std::unique_lock<std::mutex> LockLoaded() {
  ConfigState& c = Config();
  std::unique_lock lock(c.mutex);
  if (!c.loaded) LoadLocked(c, nullptr);
  return lock;
}

std::string TextField(size_t offset, size_t width) {
  auto lock = LockLoaded();
  return Config().record.Text(offset, width);
}

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

uint32_t ConfigChecksum(const ConfigImage& image) {
  uint32_t sum = kConfigChecksumSeed;
  for (size_t i = 0; i < kConfigWords; ++i) sum += LoadLE32(image.data() + 4 * i);
  return sum;
}

bool ConfigImageValid(const ConfigImage& image) {
  return StoredChecksum(image) == ConfigChecksum(image);
}

void SetConfigDirectory(const char* directory) {
  ConfigState& c = Config();
  std::string path;
  {
    std::lock_guard lock(c.mutex);
    if (directory == nullptr) {
      c.use_file = false;
      c.path.clear();
      return;
    }
    c.use_file = true;
    c.path = std::string(directory) + "/" + kConfigFileName;
    path = c.path;
  }
  LogPrintf("QLN config path is %s\n", path.c_str());
}

std::string GetConfigPath() {
  ConfigState& c = Config();
  std::lock_guard lock(c.mutex);
  return c.use_file ? c.path : std::string();
}

int LoadConfig(const ConfigImage* image) {
  ConfigState& c = Config();
  std::lock_guard lock(c.mutex);
  return LoadLocked(c, image);
}

void UnloadConfig() {
  ConfigState& c = Config();
  std::lock_guard lock(c.mutex);
  c.loaded = false;
}

ConfigRecord GetConfigRecord() {
  auto lock = LockLoaded();
  return Config().record;
}

int ZAVAWriteCfg(const ConfigRecord& record) {
  auto lock = LockLoaded();
  return WriteLocked(Config(), record);
}

int SetProxySettings(const char* host, int port, const char* user, const char* password) {
  auto lock = LockLoaded();
  ConfigState& c = Config();
  ConfigRecord r = c.record;
  r.SetText(cfg::kProxyHost, cfg::kProxyHostWidth, TrimToToken(host ? host : ""));
  r.SetText(cfg::kProxyUser, cfg::kProxyUserWidth, TrimToToken(user ? user : ""));
  r.SetText(cfg::kProxyPassword, cfg::kProxyPasswordWidth, TrimToToken(password ? password : ""));
  r.SetU16(cfg::kProxyPort, port >= 0 && port <= 65534 ? static_cast<uint16_t>(port) : 0);
  WriteLocked(c, r);
  return 0;
}

std::string GetProxyHost() {
  return TextField(cfg::kProxyHost, cfg::kProxyHostWidth);
}

int GetProxyPort() {
  auto lock = LockLoaded();
  int port = Config().record.U16(cfg::kProxyPort);
  return port == 0 ? 80 : port;
}

std::string GetProxyUser() {
  return TextField(cfg::kProxyUser, cfg::kProxyUserWidth);
}

std::string GetProxyPassword() {
  return TextField(cfg::kProxyPassword, cfg::kProxyPasswordWidth);
}

std::string GetAgentName() {
  return TextField(cfg::kAgentName, cfg::kAgentNameWidth);
}

std::string GetAgentTitle() {
  return TextField(cfg::kAgentTitle, cfg::kAgentTitleWidth);
}

uint32_t GetConfiguredServerAddress() {
  auto lock = LockLoaded();
  return Config().record.U32(cfg::kServerAddress);
}

int GetConfiguredServerPort() {
  auto lock = LockLoaded();
  return Config().record.U16(cfg::kServerPort);
}

std::string GetConfiguredServerHost() {
  return TextField(cfg::kServerHost, cfg::kServerHostWidth);
}

std::string GetConfiguredDigest() {
  return TextField(cfg::kDigest, cfg::kDigestWidth);
}

CServerConfig* GetConfiguredServer() {
  ConfigRecord r = GetConfigRecord();
  std::string host = r.Text(cfg::kServerHost, cfg::kServerHostWidth);
  if (host.empty()) return nullptr;
  auto config = std::make_unique<CServerConfig>();
  config->host = std::move(host);
  uint16_t port = r.U16(cfg::kServerPort);
  config->port = port == 0 ? 80 : port;
  config->address = r.U32(cfg::kServerAddress);
  config->extra = r.Text(cfg::kDigest, cfg::kDigestWidth);
  config->made = 1;
  return config.release();
}

uint32_t GetConfigFlags() {
  auto lock = LockLoaded();
  return Config().record.U32(cfg::kFlags);
}

int GetConfiguredSegmentSize() {
  auto lock = LockLoaded();
  return Config().record.U16(cfg::kSegmentSize);
}

std::string TrimToToken(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
  }
  return out;
}

size_t TrimToToken(char* out, size_t out_size, const char* text) {
  if (out == nullptr || out_size == 0) return 0;
  std::string token = TrimToToken(text ? text : "");
  size_t n = std::min(token.size(), out_size - 1);
  std::memcpy(out, token.data(), n);
  out[n] = '\0';
  return n;
}

}  // namespace ombrel::engine
