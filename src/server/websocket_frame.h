#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/connection_limits.h"

namespace ombrel::server {

// Receive buffer of one browser connection. One byte is kept for the 0 that
// follows the valid data, so the largest client frame (header included) that
// can ever be received is one byte less.
inline constexpr size_t kSessionBufferSize = 25000;
inline constexpr size_t kMaxClientFrame = kSessionBufferSize - 1;
// A fragmented message may be longer than one frame, but not without end.
inline constexpr size_t kMaxAssembledMessage = connection_limits::kMaxAssembledMessage;

enum Opcode : int {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view client_key);
// The complete 101 answer to an upgrade request with this key.
std::string WebSocketUpgradeAnswer(std::string_view client_key);

// One server frame: FIN set, never masked, the shortest of the three length
// forms. A text payload is taken as Latin-1 and sent as UTF-8.
std::string EncodeServerFrame(int opcode, std::string_view payload);

struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  size_t header_length = 0;  // 6, 8 or 14: every client frame carries a mask key
  uint64_t payload_length = 0;
};

enum class HeaderStatus {
  kIncomplete,  // more bytes are needed to know the frame's size
  kComplete,
  kUnacceptable,  // a length no receive buffer could ever hold
};

// Reads the client frame header at the front of data.
HeaderStatus ReadFrameHeader(const uint8_t* data, size_t size, FrameHeader* out);

// A fragmented message collected across frames. Its bytes count against the
// process-wide budget of unfinished messages until it completes, is dropped
// or is destroyed with its connection.
struct MessageAssembly {
  MessageAssembly() = default;
  ~MessageAssembly();
  MessageAssembly(MessageAssembly&& other) noexcept;
  MessageAssembly& operator=(MessageAssembly&& other) noexcept;
  MessageAssembly(const MessageAssembly&) = delete;
  MessageAssembly& operator=(const MessageAssembly&) = delete;

  // Takes `bytes` more of the budget; false (and nothing taken) when the
  // budget cannot hold them.
  bool Charge(size_t bytes);
  // Gives back everything taken and forgets the message.
  void Reset();

  bool active = false;
  int opcode = 0;
  std::string data;
  size_t charged = 0;
};

// Bytes of unfinished fragmented messages held over all connections.
size_t AssembledBytesInUse();

enum class ParseStatus {
  kOk,               // every complete frame was consumed; the rest waits for more bytes
  kStopped,          // the sink asked to stop; later frames stay in the buffer
  kFrameTooLarge,    // a frame that can never fit max_frame bytes: end the connection
  kMessageTooLarge,  // a fragmented message beyond kMaxAssembledMessage, or beyond what the
                     // budget of all unfinished messages holds: end the connection
};

// Called once per complete message (an unfragmented frame or a reassembled
// message) with its opcode and unmasked payload. Returning false stops parsing.
using FrameSink = std::function<bool(int opcode, std::string_view payload)>;

// Consumes every complete client frame at the front of buffer[0..*used):
// unmasks in place, reassembles fragments into *assembly, hands messages to
// sink and moves the unconsumed rest to the front, updating *used. Frames
// whose total size exceeds max_frame are refused.
ParseStatus ParseFrames(uint8_t* buffer, size_t* used, size_t max_frame, MessageAssembly* assembly,
                        const FrameSink& sink);

}  // namespace ombrel::server
