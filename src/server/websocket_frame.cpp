#include "server/websocket_frame.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace ombrel::server {

std::string WebSocketAcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text;
  text.reserve(client_key.size() + kGuid.size());
  text.append(client_key);
  text.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), n > 0 ? static_cast<size_t>(n) : 0);
}

std::string WebSocketUpgradeAnswer(std::string_view client_key) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAcceptKey(client_key) + "\r\n\r\n";
}

std::string EncodeServerFrame(int opcode, std::string_view payload) {
  size_t high = 0;
  if (opcode == kOpText)
    for (unsigned char c : payload) high += c >= 0x80;
  const uint64_t length = payload.size() + high;

  std::string frame;
  frame.reserve(length + 10);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (length <= 125) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  if (high == 0) {
    frame.append(payload);
  } else {
    for (unsigned char c : payload) {
      if (c < 0x80) {
        frame.push_back(static_cast<char>(c));
      } else {
        frame.push_back(static_cast<char>(0xC0 | (c >> 6)));
        frame.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
  }
  return frame;
}

HeaderStatus ReadFrameHeader(const uint8_t* data, size_t size, FrameHeader* out) {
  if (size < 6) return HeaderStatus::kIncomplete;
  FrameHeader h;
  h.fin = (data[0] & 0x80) != 0;
  h.opcode = data[0] & 0x0F;
  h.masked = (data[1] & 0x80) != 0;
  const unsigned code = data[1] & 0x7F;
  const uint8_t* key;
  if (code < 126) {
    h.header_length = 6;
    h.payload_length = code;
    key = data + 2;
  } else if (code == 126) {
    if (size < 8) return HeaderStatus::kIncomplete;
    h.header_length = 8;
    h.payload_length = (uint64_t{data[2]} << 8) | data[3];
    key = data + 4;
  } else {
    if (size < 14) return HeaderStatus::kIncomplete;
    // A length that needs the upper 32 bits can never be received; taking
    // only the low word would misread the payload as a much shorter frame
    // and parse the rest of it as frames.
    if (data[2] | data[3] | data[4] | data[5]) return HeaderStatus::kUnacceptable;
    h.header_length = 14;
    h.payload_length =
        (uint64_t{data[6]} << 24) | (uint64_t{data[7]} << 16) | (uint64_t{data[8]} << 8) | data[9];
    key = data + 10;
  }
  std::memcpy(h.mask, key, 4);
  *out = h;
  return HeaderStatus::kComplete;
}

namespace {
std::atomic<size_t> g_assembled_bytes{0};
}  // namespace

MessageAssembly::~MessageAssembly() {
  Reset();
}

MessageAssembly::MessageAssembly(MessageAssembly&& other) noexcept
    : active(other.active),
      opcode(other.opcode),
      data(std::move(other.data)),
      charged(std::exchange(other.charged, 0)) {
  other.active = false;
  other.data.clear();
}

MessageAssembly& MessageAssembly::operator=(MessageAssembly&& other) noexcept {
  if (this != &other) {
    Reset();
    active = std::exchange(other.active, false);
    opcode = other.opcode;
    data = std::move(other.data);
    other.data.clear();
    charged = std::exchange(other.charged, 0);
  }
  return *this;
}

bool MessageAssembly::Charge(size_t bytes) {
  size_t in_use = g_assembled_bytes.load();
  do {
    if (bytes > connection_limits::kMaxAssembledTotal -
                    std::min(in_use, connection_limits::kMaxAssembledTotal))
      return false;
  } while (!g_assembled_bytes.compare_exchange_weak(in_use, in_use + bytes));
  charged += bytes;
  return true;
}

void MessageAssembly::Reset() {
  if (charged > 0) g_assembled_bytes.fetch_sub(charged);
  charged = 0;
  active = false;
  opcode = 0;
  data.clear();
  data.shrink_to_fit();
}

size_t AssembledBytesInUse() {
  return g_assembled_bytes.load();
}

ParseStatus ParseFrames(uint8_t* buffer, size_t* used, size_t max_frame, MessageAssembly* assembly,
                        const FrameSink& sink) {
  size_t pos = 0;
  ParseStatus status = ParseStatus::kOk;
  while (*used - pos >= 6) {
    FrameHeader h;
    HeaderStatus hs = ReadFrameHeader(buffer + pos, *used - pos, &h);
    if (hs == HeaderStatus::kIncomplete) break;
    if (hs == HeaderStatus::kUnacceptable || h.payload_length > max_frame ||
        h.header_length + h.payload_length > max_frame) {
      status = ParseStatus::kFrameTooLarge;
      break;
    }
    const size_t total = h.header_length + static_cast<size_t>(h.payload_length);
    if (*used - pos < total) break;

    uint8_t* payload = buffer + pos + h.header_length;
    const size_t length = static_cast<size_t>(h.payload_length);
    if (h.masked)
      for (size_t i = 0; i < length; ++i) payload[i] ^= h.mask[i & 3];
    std::string_view view(reinterpret_cast<const char*>(payload), length);
    pos += total;

    bool keep_going = true;
    if (!h.fin && (h.opcode == kOpText || h.opcode == kOpBinary)) {
      assembly->Reset();
      if (!assembly->Charge(length)) {
        status = ParseStatus::kMessageTooLarge;
        break;
      }
      assembly->active = true;
      assembly->opcode = h.opcode;
      assembly->data.assign(view);
    } else if (h.opcode == kOpContinuation) {
      if (assembly->active) {
        if (assembly->data.size() + length > kMaxAssembledMessage || !assembly->Charge(length)) {
          assembly->Reset();
          status = ParseStatus::kMessageTooLarge;
          break;
        }
        assembly->data.append(view);
        if (h.fin) {
          MessageAssembly done = std::move(*assembly);
          assembly->Reset();
          keep_going = sink(done.opcode, done.data);
        }
      }
      // A continuation with nothing under assembly belongs to no message.
    } else if (h.fin) {
      keep_going = sink(h.opcode, view);
    }
    if (!keep_going) {
      status = ParseStatus::kStopped;
      break;
    }
  }
  if (pos > 0) {
    std::memmove(buffer, buffer + pos, *used - pos);
    *used -= pos;
  }
  return status;
}

}  // namespace ombrel::server
