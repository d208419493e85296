#include "engine/core/byte_stream.h"

#include <new>

#include "engine/core/engine_log.h"

namespace ombrel::engine {

DataOutputStream::DataOutputStream(size_t capacity) : buffer_(capacity == 0 ? 1024 : capacity) {}

bool DataOutputStream::WriteU8(uint8_t value) {
  if (size_ >= buffer_.size()) return false;
  buffer_[size_++] = value;
  return true;
}

bool DataOutputStream::WriteU16(uint16_t value) {
  bool ok = WriteU8(static_cast<uint8_t>(value >> 8));
  return WriteU8(static_cast<uint8_t>(value)) && ok;
}

bool DataOutputStream::WriteU32(uint32_t value) {
  bool ok = true;
  for (int shift = 24; shift >= 0; shift -= 8)
    ok = WriteU8(static_cast<uint8_t>(value >> shift)) && ok;
  return ok;
}

bool DataOutputStream::WriteU64(uint64_t value) {
  bool ok = WriteU32(static_cast<uint32_t>(value >> 32));
  return WriteU32(static_cast<uint32_t>(value)) && ok;
}

bool DataOutputStream::WriteBytes(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t room = buffer_.size() - size_;
  size_t n = length < room ? length : room;
  for (size_t i = 0; i < n; ++i) buffer_[size_ + i] = p[i];
  size_ += n;
  return n == length;
}

bool DataOutputStream::WriteText(std::string_view text) {
  return WriteBytes(text.data(), text.size());
}

std::unique_ptr<DataOutputStream> CreateDataOutputStream(size_t capacity) {
  try {
    return std::make_unique<DataOutputStream>(capacity);
  } catch (const std::bad_alloc&) {
    LogText("Error creating DataOutputStream\n");
    return nullptr;
  } catch (const std::length_error&) {
    LogText("Error creating DataOutputStream\n");
    return nullptr;
  }
}

template <typename T>
int ByteReader::ReadBigEndian(T* value) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    if (position_ >= length_) {
      if (value != nullptr) *value = v;
      return 0;
    }
    v = static_cast<T>((v << 8) | data_[position_++]);
  }
  if (value != nullptr) *value = v;
  return 1;
}

int ByteReader::ReadU8(uint8_t* value) {
  return ReadBigEndian(value);
}
int ByteReader::ReadU16(uint16_t* value) {
  return ReadBigEndian(value);
}
int ByteReader::ReadU32(uint32_t* value) {
  return ReadBigEndian(value);
}
int ByteReader::ReadU64(uint64_t* value) {
  return ReadBigEndian(value);
}

int ByteReader::ReadBytes(void* out, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < length; ++i) {
    if (position_ >= length_) return 0;
    if (p != nullptr) p[i] = data_[position_];
    ++position_;
  }
  return 1;
}

int ByteReader::Skip(size_t length) {
  if (length > remaining()) {
    position_ = length_;
    return 0;
  }
  position_ += length;
  return 1;
}

}  // namespace ombrel::engine
