#include "engine/core/random_buffer.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace ombrel::engine {

namespace {

struct RandomState {
  std::mutex mutex;
  std::unique_ptr<uint8_t[]> current;
  std::atomic<size_t> size{0};
  // Blocks replaced by a larger one; senders may still be reading them.
  std::vector<std::unique_ptr<uint8_t[]>> retired;
};

RandomState& Random() {
  static RandomState state;
  return state;
}

std::atomic<size_t> g_offset{0};

}  // namespace

const uint8_t* GetRandomBuffer(size_t size) {
  if (size == 0) return nullptr;
  RandomState& r = Random();
  std::lock_guard lock(r.mutex);
  if (r.current && size <= r.size.load()) return r.current.get();
  std::unique_ptr<uint8_t[]> block;
  try {
    block = std::make_unique<uint8_t[]>(size);
    if (r.current) r.retired.reserve(r.retired.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The payload never holds '*', the first byte of the commands that follow
  // it on the same stream ("**STOP**"): a receiver then finds the command with
  // one memchr over each read instead of stopping every 256 bytes or so.
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<uint8_t>(std::rand());
    block[i] = byte == '*' ? static_cast<uint8_t>('+') : byte;
  }
  if (r.current) r.retired.push_back(std::move(r.current));
  r.current = std::move(block);
  r.size.store(size);
  return r.current.get();
}

size_t GetRandomBufferSize() {
  return Random().size.load();
}

size_t NextRandomOffset(size_t length, size_t block_size) {
  // One shared word: a lost update between senders changes which bytes go
  // out, never the bounds, because each caller bounds the value it read.
  size_t offset = g_offset.load(std::memory_order_relaxed);
  if (offset + length >= block_size) offset = 0;
  g_offset.store(offset + length, std::memory_order_relaxed);
  return offset;
}

}  // namespace ombrel::engine
