#pragma once

// The WebSocket framing of a browser connection, apart from its socket and
// its thread: server frames as bytes, and the client's frames read as their
// bytes arrive, in whatever pieces, into messages, pings, pongs and a close.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/connection_limits.h"
#include "server/utf8_validator.h"

namespace ombrel::server {

// Read buffer of one browser connection; the request head must fit it, with
// one byte kept for the 0 that follows the valid data.
inline constexpr size_t kSessionBufferSize = 25000;
inline constexpr size_t kMaxRequestHead = kSessionBufferSize - 1;
// One message, in one frame or in many, may be this long.
inline constexpr size_t kMaxAssembledMessage = connection_limits::kMaxAssembledMessage;

enum Opcode : int {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// Status codes of the close frames the agent sends.
namespace close_code {
inline constexpr int kNormal = 1000;
inline constexpr int kGoingAway = 1001;
inline constexpr int kProtocolError = 1002;
inline constexpr int kInvalidData = 1007;
inline constexpr int kPolicyViolation = 1008;
inline constexpr int kTooBig = 1009;
}  // namespace close_code

// Whether a peer may send `code` in a close frame: the codes defined for use
// on the wire (not 1004..1006 or 1015, which only name local events) and the
// ranges left to libraries and applications.
bool IsValidCloseCode(int code);

// One server frame: FIN set, never masked, the shortest of the three length
// forms. A text payload is taken as Latin-1 and sent as UTF-8.
std::string EncodeServerFrame(int opcode, std::string_view payload);
// The payload of a close frame with `code` and no reason; empty for 0.
std::string ClosePayload(int code);

// What the client's bytes said, in the order they said it.
struct FrameEvent {
  enum class Kind {
    kMessage,  // a whole text or binary message
    kPing,     // to be answered with a pong that carries its payload
    kPong,
    kClose,  // the client closes: answer with a close that echoes `code`
    kFail,   // the client broke the protocol: close with `code`
  };
  Kind kind = Kind::kMessage;
  int opcode = 0;            // kMessage: kOpText or kOpBinary
  std::string_view payload;  // message, ping and pong payload; a close's reason
  // kClose: the client's status code, 0 when it sent none; kFail: the code
  // to close the connection with.
  int code = 0;
  const char* why = "";  // kFail: what was wrong, in the agent's own words
};
using FrameEventSink = std::function<void(const FrameEvent&)>;

// Reads one connection's client frames. Every rule a server must enforce is
// enforced here: masking, reserved bits and opcodes, control frames (whole
// and at most 125 bytes), continuation order, close codes, UTF-8 in text
// (checked as each fragment arrives) and the message size. After a close or
// a failure nothing more is read. A message under way holds its bytes
// against the process-wide budget of unfinished messages until it completes
// or the receiver is destroyed.
class FrameReceiver {
 public:
  explicit FrameReceiver(size_t max_message = kMaxAssembledMessage);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // Takes every byte given; calls `sink` for each event they complete.
  void Feed(const uint8_t* data, size_t size, const FrameEventSink& sink);
  void Feed(std::string_view bytes, const FrameEventSink& sink) {
    Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sink);
  }
  // A close or a failure was read; later bytes are ignored.
  bool done() const { return stage_ == Stage::kDone; }
  // Bytes of the message under way.
  size_t pending_bytes() const { return message_.size(); }

 private:
  enum class Stage { kHeader, kPayload, kDone };
  bool ReadFirstTwoBytes(const FrameEventSink& sink);
  bool BeginPayload(const FrameEventSink& sink);
  bool EndFrame(const FrameEventSink& sink);
  void Fail(int code, const char* why, const FrameEventSink& sink);
  bool Charge(size_t bytes);
  void DropMessage();

  const size_t max_message_;
  Stage stage_ = Stage::kHeader;
  uint8_t header_[14] = {};
  size_t header_have_ = 0;
  size_t header_need_ = 2;
  // The frame being read.
  bool fin_ = false;
  int opcode_ = 0;
  uint8_t mask_[4] = {};
  size_t mask_at_ = 0;
  uint64_t payload_left_ = 0;
  std::string control_;  // a control frame's payload, at most 125 bytes
  // The message being read, whole or in fragments.
  bool in_message_ = false;
  int message_opcode_ = 0;
  std::string message_;
  size_t charged_ = 0;
  Utf8Validator utf8_;
};

// Bytes of unfinished messages held over all connections.
size_t AssembledBytesInUse();

}  // namespace ombrel::server
