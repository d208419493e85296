#pragma once

// A counted byte buffer for building a message before it goes out in one send.
// Appends never grow it past its capacity: what does not fit is dropped, and
// one byte is always kept free for a terminating NUL.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel::engine {

struct EngineSocket;

class SendBufferData {
 public:
  // Capacity is size + 4 bytes; 516 when 0 is asked.
  explicit SendBufferData(size_t size);

  // Each returns the bytes kept.
  size_t Append(const void* bytes, size_t length);
  size_t AppendText(std::string_view text);
  // The text followed by "\r\n".
  size_t AppendLine(std::string_view text);
  void Empty() { data_.clear(); }

  const char* data() const { return data_.c_str(); }
  size_t length() const { return data_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::string data_;
};

// Sends the whole buffer with a 10 s limit and frees it. 0 when every byte went
// out, -1 otherwise.
int SendBuffer(EngineSocket* socket, std::unique_ptr<SendBufferData> buffer);

}  // namespace ombrel::engine
