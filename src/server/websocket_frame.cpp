/*
 * Turns server payloads into unmasked frames, and turns a client's byte stream into FrameEvents
 * however that stream is split across Feed calls. FrameReceiver is a small state machine. Feed
 * gathers header bytes, and ReadFirstTwoBytes checks the first two and sets how many header bytes
 * remain. BeginPayload then decodes the length and mask, Feed unmasks payload into message_ or
 * control_, and EndFrame reports the frame and resets for the next header. Payload of unfinished
 * data messages is counted in one atomic total shared by all receivers: Charge adds to it and
 * DropMessage returns a receiver's share, while Fail and a close set the stage to kDone, after
 * which Feed reads nothing.
 */
#include "server/websocket_frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ombrel::server {

// With these ranges 999, 1016, 2999 and 5000 are refused, while 1011 and 4999 are accepted.
bool IsValidCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1012..1014 are registered beside the RFC's own; 1004..1006 and 1015
  // stand for what happened locally and never travel.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// Text bytes are read as Latin-1: each byte at or above 0x80 becomes two UTF-8 bytes, so the
// announced length is the payload size plus that count. For "caf\xE9", high is 1 and the length is
// 5.
std::string EncodeServerFrame(int opcode, std::string_view payload) {
  size_t high = 0;
  if (opcode == kOpText)
    for (unsigned char c : payload) high += c >= 0x80;
  const uint64_t length = payload.size() + high;

  std::string frame;
  frame.reserve(length + 10);
  // FIN is set, and the mask bit in the next byte is never set, so server frames go unmasked.
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (length <= 125) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    // A 16-bit big-endian length follows the 126 marker; for example, 250 is sent as 126, 0x00,
    // 0xFA.
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    // A 64-bit big-endian length follows the 127 marker; for example, 70000 is sent as 127, five
    // zero bytes, then 0x01, 0x11, 0x70.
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
        // The top two bits go into the lead byte and the low six into the continuation byte, so
        // 0xE9 becomes 0xC3 0xA9.
        frame.push_back(static_cast<char>(0xC0 | (c >> 6)));
        frame.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
  }
  return frame;
}

std::string ClosePayload(int code) {
  // Zero or a negative code gives an empty payload, meaning a close with no status code. Otherwise
  // the code is sent high byte first, so 1002 becomes 0x03 0xEA.
  if (code <= 0) return {};
  return {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

namespace {
// Payload bytes of unfinished messages summed over every receiver in the process; Charge raises it
// and DropMessage lowers it.
std::atomic<size_t> g_assembled_bytes{0};
// A connection keeps this much of a past message's room for the next one.
constexpr size_t kKeptCapacity = 64 * 1024;
}  // namespace

size_t AssembledBytesInUse() {
  return g_assembled_bytes.load();
}

FrameReceiver::FrameReceiver(size_t max_message) : max_message_(max_message) {}

FrameReceiver::~FrameReceiver() {
  DropMessage();
}

// Reserves bytes with a compare-exchange loop, so two receivers can't both take the last room; a
// failed exchange reloads in_use and the check repeats. The min keeps the subtraction from
// wrapping when the total already sits at the limit. charged_ records this receiver's share so
// that DropMessage returns exactly that.
bool FrameReceiver::Charge(size_t bytes) {
  size_t in_use = g_assembled_bytes.load();
  do {
    if (bytes > connection_limits::kMaxAssembledTotal -
                    std::min(in_use, connection_limits::kMaxAssembledTotal))
      return false;
  } while (!g_assembled_bytes.compare_exchange_weak(in_use, in_use + bytes));
  charged_ += bytes;
  return true;
}

// Returns the message's charge and forgets the message after delivery, on failure, on close and in
// the destructor. A buffer up to kKeptCapacity keeps its room for the next message; a larger one
// is released.
void FrameReceiver::DropMessage() {
  if (charged_ > 0) g_assembled_bytes.fetch_sub(charged_);
  charged_ = 0;
  in_message_ = false;
  message_opcode_ = 0;
  message_.clear();
  if (message_.capacity() > kKeptCapacity) message_.shrink_to_fit();
}

// The stage becomes kDone before the sink runs, so the sink already sees done() as true and Feed
// stops afterwards.
void FrameReceiver::Fail(int code, const char* why, const FrameEventSink& sink) {
  stage_ = Stage::kDone;
  DropMessage();
  FrameEvent e;
  e.kind = FrameEvent::Kind::kFail;
  e.code = code;
  e.why = why;
  sink(e);
}

// Runs once the first two bytes are in. On success it sets header_need_ to the full header size:
// 2, plus 2 or 8 for an extended length, plus the 4-byte mask key. For a 16-bit length that is 8.
bool FrameReceiver::ReadFirstTwoBytes(const FrameEventSink& sink) {
  fin_ = (header_[0] & 0x80) != 0;
  opcode_ = header_[0] & 0x0F;
  const bool masked = (header_[1] & 0x80) != 0;
  const unsigned length_code = header_[1] & 0x7F;
  const bool control = opcode_ >= 8;
  // No extension is ever agreed on, so no reserved bit may be set.
  if (header_[0] & 0x70) {
    Fail(close_code::kProtocolError, "reserved bits set", sink);
  } else if ((opcode_ >= 3 && opcode_ <= 7) || opcode_ >= 11) {
    Fail(close_code::kProtocolError, "reserved opcode", sink);
  } else if (control && !fin_) {
    Fail(close_code::kProtocolError, "fragmented control frame", sink);
  } else if (control && length_code > 125) {
    Fail(close_code::kProtocolError, "control frame over 125 bytes", sink);
  } else if (opcode_ == kOpContinuation && !in_message_) {
    Fail(close_code::kProtocolError, "continuation without a message", sink);
  } else if ((opcode_ == kOpText || opcode_ == kOpBinary) && in_message_) {
    Fail(close_code::kProtocolError, "new message inside a fragmented one", sink);
  } else if (!masked) {
    // Without its mask key the frame's length is misread, and every frame
    // after it with it.
    Fail(close_code::kProtocolError, "unmasked client frame", sink);
  }
  if (done()) return false;
  header_need_ = 2 + (length_code == 126 ? 2 : length_code == 127 ? 8 : 0) + 4;
  return true;
}

// Runs once the whole header is in and checks a data frame's length before storing any of its
// payload. held counts bytes from earlier fragments, so under a 1000-byte limit a 401-byte
// fragment after a 600-byte one fails at its header. A frame that starts a message records its
// opcode and restarts UTF-8 checking; a continuation keeps both.
bool FrameReceiver::BeginPayload(const FrameEventSink& sink) {
  const unsigned length_code = header_[1] & 0x7F;
  uint64_t length = length_code;
  size_t at = 2;
  if (length_code == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (length_code == 127) {
    // Refused before the eight length bytes are combined, so the decoded length always fits in 63
    // bits.
    if (header_[2] & 0x80) {
      Fail(close_code::kProtocolError, "64-bit length with its top bit set", sink);
      return false;
    }
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    at = 10;
  }
  std::memcpy(mask_, header_ + at, 4);
  mask_at_ = 0;
  if (opcode_ < 8) {
    // Refused on its announced length, before any of it is held.
    const size_t held = in_message_ ? message_.size() : 0;
    if (length > max_message_ - held) {
      Fail(close_code::kTooBig, "message over the size limit", sink);
      return false;
    }
    if (opcode_ != kOpContinuation) {
      in_message_ = true;
      message_opcode_ = opcode_;
      utf8_.Reset();
    }
  } else {
    // A control frame may arrive between fragments, so it fills its own buffer and message_ is
    // left untouched.
    control_.clear();
  }
  payload_left_ = length;
  stage_ = Stage::kPayload;
  // An empty payload has no bytes to wait for, so the frame ends at once.
  return length > 0 || EndFrame(sink);
}

// Returns whether Feed should keep reading, and resets header state first. Event payloads are
// views of control_ or message_ that are valid only while the sink runs.
bool FrameReceiver::EndFrame(const FrameEventSink& sink) {
  stage_ = Stage::kHeader;
  header_have_ = 0;
  header_need_ = 2;
  FrameEvent e;
  if (opcode_ == kOpPing || opcode_ == kOpPong) {
    e.kind = opcode_ == kOpPing ? FrameEvent::Kind::kPing : FrameEvent::Kind::kPong;
    e.payload = control_;
    sink(e);
    return true;
  }
  if (opcode_ == kOpClose) {
    // A close payload is either empty or a code followed by a reason, and a single byte is
    // neither.
    if (control_.size() == 1) {
      Fail(close_code::kProtocolError, "close frame of one byte", sink);
      return false;
    }
    if (control_.size() >= 2) {
      e.code = (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
      e.payload = std::string_view(control_).substr(2);
      Utf8Validator reason;
      if (!IsValidCloseCode(e.code)) {
        Fail(close_code::kProtocolError, "invalid close code", sink);
        return false;
      }
      if (!reason.Feed(e.payload) || !reason.Complete()) {
        Fail(close_code::kInvalidData, "close reason not UTF-8", sink);
        return false;
      }
    }
    e.kind = FrameEvent::Kind::kClose;
    // Any unfinished message is dropped together with its charge, and every later byte is ignored.
    stage_ = Stage::kDone;
    DropMessage();
    sink(e);
    return false;
  }
  // A fragment without FIN leaves the message open for its continuations.
  if (!fin_) return true;
  // Complete catches text that ends inside a character, which the per-piece checks in Feed let
  // through.
  if (message_opcode_ == kOpText && !utf8_.Complete()) {
    Fail(close_code::kInvalidData, "text message not UTF-8", sink);
    return false;
  }
  e.kind = FrameEvent::Kind::kMessage;
  e.opcode = message_opcode_;
  e.payload = message_;
  sink(e);
  // The event's payload points into message_, so the message is dropped only after the sink
  // returns.
  DropMessage();
  return true;
}

// Loops until the input runs out or the stage is kDone. A header may be assembled over several
// calls, and payload is taken only up to the end of the current frame, so a single call can finish
// many frames.
void FrameReceiver::Feed(const uint8_t* data, size_t size, const FrameEventSink& sink) {
  size_t pos = 0;
  while (stage_ != Stage::kDone) {
    if (stage_ == Stage::kHeader) {
      const size_t take = std::min(header_need_ - header_have_, size - pos);
      std::memcpy(header_ + header_have_, data + pos, take);
      header_have_ += take;
      pos += take;
      if (header_have_ < header_need_) return;
      if (header_need_ == 2 ? !ReadFirstTwoBytes(sink) : !BeginPayload(sink)) return;
      continue;
    }
    // The check sits here rather than at the top of the loop, so a header completed by the last
    // input bytes is still processed.
    if (pos == size) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_left_, size - pos));
    const bool control = opcode_ >= 8;
    // Only data payload is charged against the budget, since control payloads are held apart and
    // are at most 125 bytes.
    if (!control && !Charge(n)) {
      Fail(close_code::kTooBig, "unfinished messages over their budget", sink);
      return;
    }
    std::string& into = control ? control_ : message_;
    const size_t at = into.size();
    into.append(reinterpret_cast<const char*>(data + pos), n);
    // mask_at_ keeps counting across calls, so a payload split over several reads is unmasked
    // exactly as it would be if read whole.
    for (size_t i = at; i < into.size(); ++i) into[i] ^= static_cast<char>(mask_[mask_at_++ & 3]);
    pos += n;
    payload_left_ -= n;
    // Only the newly appended bytes are checked, so bad text fails in the fragment that holds it,
    // before the message ends.
    if (!control && message_opcode_ == kOpText &&
        !utf8_.Feed(std::string_view(into).substr(at))) {
      Fail(close_code::kInvalidData, "text message not UTF-8", sink);
      return;
    }
    if (payload_left_ == 0 && !EndFrame(sink)) return;
  }
}

}  // namespace ombrel::server
