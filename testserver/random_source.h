#pragma once

// Where the server's unguessable values come from: capacity tokens and
// upstream keys, upload ids, the access digest and the secret behind the
// return cookies. One seam so that a test can hand in bytes of its own; the
// server itself always uses the operating system's source, since values a
// client could predict would let it act for another address.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ombrel::testserver {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // False when the source could not fill all of `out`.
  virtual bool Fill(std::span<uint8_t> out) = 0;
};

// The operating system's source (getrandom).
RandomSource& OsRandomSource();

// Fills `out` from `source`. A source that fails ends the process: a server
// that cannot make secrets must not go on with predictable ones.
void FillRandom(RandomSource& source, std::span<uint8_t> out);
uint64_t RandomWord(RandomSource& source);
// `chars` lower-case hex digits.
std::string RandomHex(RandomSource& source, size_t chars);

}  // namespace ombrel::testserver
