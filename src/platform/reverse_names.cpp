#include "platform/reverse_names.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/os_random.h"

namespace ombrel::platform {

namespace {

constexpr size_t kMaxNameServers = 3;
constexpr size_t kMaxAnswer = 1232;  // what an answer without EDNS fits in, with room
constexpr int kTypePtr = 12;
constexpr int kClassIn = 1;

std::optional<uint32_t> ParseDotted(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  while (parts < 4) {
    size_t i = 0;
    uint32_t part = 0;
    while (i < text.size() && i < 4 && text[i] >= '0' && text[i] <= '9')
      part = part * 10 + static_cast<uint32_t>(text[i++] - '0');
    if (i == 0 || i > 3 || part > 255) return std::nullopt;
    out = out << 8 | part;
    text.remove_prefix(i);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Splits `text` into lines of blank-separated words, comments dropped.
template <typename Fn>
void ForEachLineWords(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const size_t hash = line.find_first_of("#;"); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string_view> words;
    while (!line.empty()) {
      const size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t stop = line.find_first_of(" \t\r");
      words.push_back(line.substr(0, stop));
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    if (!words.empty() && !fn(words)) return;
  }
}

// "d.c.b.a.in-addr.arpa" in wire form.
std::string Query(uint16_t id, uint32_t address) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 255);
  q +=
      std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, 1 question
  for (int shift = 0; shift < 32; shift += 8) {
    const std::string label = std::to_string((address >> shift) & 255);
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string(
      "\x07"
      "in-addr"
      "\x04"
      "arpa",
      13);
  q += '\0';
  q += std::string("\x00\x0c\x00\x01", 4);
  return q;
}

// Reads the (possibly compressed) name at `*at` of `msg`; `*at` moves past it
// in the record. With `out` the name is written in printable form. False for
// a malformed name.
bool ReadName(const uint8_t* msg, size_t size, size_t* at, std::string* out) {
  size_t pos = *at;
  bool jumped = false;
  int jumps = 0;
  size_t length = 0;
  for (;;) {
    if (pos >= size) return false;
    const uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= size || ++jumps > 32) return false;
      const size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg[pos + 1];
      if (!jumped) *at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;
    if (len == 0) {
      if (!jumped) *at = pos + 1;
      return true;
    }
    if (pos + 1 + len > size || (length += len + 1) > 255) return false;
    if (out != nullptr) {
      if (!out->empty()) *out += '.';
      for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(msg[pos + 1 + i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
          *out += static_cast<char>(c);
        } else {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\%03u", c);
          *out += escaped;
        }
      }
    }
    pos += 1 + len;
  }
}

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

std::string PtrAnswerName(const uint8_t* msg, size_t size, uint16_t id) {
  if (size < 12 || Read16(msg) != id) return "";
  if ((msg[2] & 0x80) == 0 || (msg[3] & 0x0F) != 0) return "";  // not an answer, or an error
  const uint16_t questions = Read16(msg + 4);
  const uint16_t answers = Read16(msg + 6);
  size_t at = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!ReadName(msg, size, &at, nullptr) || at + 4 > size) return "";
    at += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    if (!ReadName(msg, size, &at, nullptr) || at + 10 > size) return "";
    const uint16_t type = Read16(msg + at);
    const uint16_t klass = Read16(msg + at + 2);
    const uint16_t rdlength = Read16(msg + at + 8);
    at += 10;
    if (at + rdlength > size) return "";
    if (type == kTypePtr && klass == kClassIn) {
      std::string name;
      size_t name_at = at;
      if (ReadName(msg, at + rdlength, &name_at, &name) && !name.empty()) return name;
      return "";
    }
    at += rdlength;
  }
  return "";
}

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One query to one server, waiting at most `wait_ms`.
std::string AskServer(const SockAddr& server, uint32_t address, int64_t wait_ms) {
  const int fd =
      ::socket(server.family() == Family::kIPv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string name;
  uint16_t id = 0;
  // Connected, so that only the server's own datagrams arrive; an id no one
  // can predict keeps a forged answer from being taken.
  if (ReadOsRandom(&id, sizeof id) &&
      ::connect(fd, static_cast<const sockaddr*>(server.data()), server.size()) == 0) {
    const std::string query = Query(id, address);
    if (::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
      const int64_t until = NowMs() + wait_ms;
      uint8_t answer[kMaxAnswer];
      for (int64_t left = wait_ms; left > 0 && name.empty(); left = until - NowMs()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n < 0) break;  // refused: nothing listens there
        name = PtrAnswerName(answer, static_cast<size_t>(n), id);
      }
    }
  }
  ::close(fd);
  return name;
}

class DnsReverseNames final : public ReverseNames {
 public:
  DnsReverseNames(std::vector<SockAddr> servers, std::string hosts_file)
      : servers_(std::move(servers)), hosts_file_(std::move(hosts_file)) {}

  std::string Find(uint32_t address, int timeout_ms) override {
    if (!hosts_file_.empty()) {
      std::string name = HostsFileName(ReadFile(hosts_file_), address);
      if (!name.empty()) return name;
    }
    const int64_t until = NowMs() + timeout_ms;
    for (size_t i = 0; i < servers_.size(); ++i) {
      const int64_t left = until - NowMs();
      if (left <= 0) break;
      // Each server that is left gets its share of the time that is left.
      std::string name =
          AskServer(servers_[i], address, left / static_cast<int64_t>(servers_.size() - i));
      if (!name.empty()) return name;
    }
    return "";
  }

 private:
  std::vector<SockAddr> servers_;
  std::string hosts_file_;
};

}  // namespace

std::vector<SockAddr> ParseNameServers(std::string_view resolv_conf) {
  std::vector<SockAddr> out;
  ForEachLineWords(resolv_conf, [&](const std::vector<std::string_view>& words) {
    if (words.size() >= 2 && words[0] == "nameserver") {
      if (auto a = SockAddr::Parse(words[1], 53)) out.push_back(*a);
    }
    return out.size() < kMaxNameServers;
  });
  return out;
}

std::string HostsFileName(std::string_view hosts, uint32_t address) {
  std::string found;
  ForEachLineWords(hosts, [&](const std::vector<std::string_view>& words) {
    if (words.size() >= 2 && ParseDotted(words[0]) == address) found = std::string(words[1]);
    return found.empty();
  });
  return found;
}

std::unique_ptr<ReverseNames> MakeReverseNames(std::vector<SockAddr> name_servers,
                                               std::string hosts_file) {
  return std::make_unique<DnsReverseNames>(std::move(name_servers), std::move(hosts_file));
}

std::unique_ptr<ReverseNames> MakeSystemReverseNames() {
  return MakeReverseNames(ParseNameServers(ReadFile("/etc/resolv.conf")), "/etc/hosts");
}

}  // namespace ombrel::platform
