#pragma once

// The upload payload every engine test sends: one process-wide block of
// pseudo-random bytes, made once and reused.

#include <cstddef>
#include <cstdint>

namespace ombrel::engine {

// At least size bytes of random payload. The block is replaced only when a
// larger size is asked for; earlier blocks stay valid for the life of the
// process, so a sender never loses the bytes under it. Null when size is 0 or
// the memory cannot be had.
const uint8_t* GetRandomBuffer(size_t size);
// Size of the current block (0 before the first call).
size_t GetRandomBufferSize();

// The rotating start offset for the next send of length bytes from a block of
// block_size bytes: restarts at 0 whenever offset + length would reach the
// block size, and advances by length.
size_t NextRandomOffset(size_t length, size_t block_size);

}  // namespace ombrel::engine
