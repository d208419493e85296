#pragma once

// Big-endian packet writers and readers for the engines' UDP and ICMP
// protocols. Writers stop silently at the capacity; readers fail past the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ombrel::engine {

class DataOutputStream {
 public:
  // capacity 0 means 1,024 bytes.
  explicit DataOutputStream(size_t capacity);

  // Each writer returns true when every byte fit; bytes beyond the capacity are
  // dropped.
  bool WriteU8(uint8_t value);
  bool WriteU16(uint16_t value);
  bool WriteU32(uint32_t value);
  // High 32-bit word first.
  bool WriteU64(uint64_t value);
  bool WriteBytes(const void* data, size_t length);
  // Without terminator.
  bool WriteText(std::string_view text);

  const uint8_t* data() const { return buffer_.data(); }
  size_t size() const { return size_; }
  size_t capacity() const { return buffer_.size(); }
  void Clear() { size_ = 0; }

 private:
  std::vector<uint8_t> buffer_;
  size_t size_ = 0;
};

// Null after logging "Error creating DataOutputStream\n" when the memory cannot
// be had.
std::unique_ptr<DataOutputStream> CreateDataOutputStream(size_t capacity);

class ByteReader {
 public:
  ByteReader(const void* data, size_t length)
      : data_(static_cast<const uint8_t*>(data)), length_(length) {}

  // Each reader returns 1, or 0 when the data ends first (the value is then
  // left partly assembled).
  int ReadU8(uint8_t* value);
  int ReadU16(uint16_t* value);
  int ReadU32(uint32_t* value);
  int ReadU64(uint64_t* value);
  int ReadBytes(void* out, size_t length);
  int Skip(size_t length);

  size_t position() const { return position_; }
  size_t remaining() const { return length_ - position_; }

 private:
  template <typename T>
  int ReadBigEndian(T* value);

  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

}  // namespace ombrel::engine
