/*
 * These functions fill a fixed-capacity byte buffer and send it whole. Appends cut what does not
 * fit rather than growing the string, so a message longer than the capacity is silently shortened.
 * SendBuffer takes ownership, so the buffer is freed when it returns, whatever the outcome.
 */
#include "engine/core/send_buffer.h"

#include <algorithm>

#include "engine/core/engine_socket.h"

namespace ombrel::engine {

SendBufferData::SendBufferData(size_t size) : capacity_(size == 0 ? 516 : size + 4) {
  data_.reserve(capacity_);
}

size_t SendBufferData::Append(const void* bytes, size_t length) {
  if (bytes == nullptr) return 0;
  // One byte stays free. For example, size 10 gives capacity 14, so at most 13 bytes are kept;
  // this difference never goes below zero because no append goes past capacity minus one.
  size_t room = capacity_ - data_.size() - 1;
  size_t take = std::min(room, length);
  data_.append(static_cast<const char*>(bytes), take);
  return take;
}

size_t SendBufferData::AppendText(std::string_view text) {
  return Append(text.data(), text.size());
}

size_t SendBufferData::AppendLine(std::string_view text) {
  size_t kept = AppendText(text);
  // Near the limit, the "\r\n" may be kept in part or not at all, and the count says how much went
  // in.
  return kept + AppendText("\r\n");
}

int SendBuffer(EngineSocket* socket, std::unique_ptr<SendBufferData> buffer) {
  if (buffer == nullptr) return -1;
  int length = static_cast<int>(buffer->length());
  if (length == 0) return 0;
  int sent = SendAll(socket, buffer->data(), length);
  // A short send is a failure: the peer got a cut message.
  return sent == length ? 0 : -1;
}

}  // namespace ombrel::engine
