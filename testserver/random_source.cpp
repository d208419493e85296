/*
 * OsRandomSource hands out one process-wide source backed by platform::ReadOsRandom. FillRandom,
 * RandomWord and RandomHex draw through whichever source they are given, and any failed fill ends
 * the process.
 */
#include "testserver/random_source.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os_random.h"

namespace ombrel::testserver {

namespace {

class OsSource final : public RandomSource {
 public:
  bool Fill(std::span<uint8_t> out) override {
    return platform::ReadOsRandom(out.data(), out.size());
  }
};

}  // namespace

RandomSource& OsRandomSource() {
  static OsSource source;
  return source;
}

void FillRandom(RandomSource& source, std::span<uint8_t> out) {
  if (!source.Fill(out)) {
    std::fputs("ombrel-testserver: the random source failed\n", stderr);
    std::abort();
  }
}

uint64_t RandomWord(RandomSource& source) {
  uint8_t b[8];
  FillRandom(source, b);
  uint64_t v = 0;
  // The bytes are read big-endian, so the first byte becomes the top one: A1 02 01 00 00 00 00 00
  // gives 0xA1020100'00000000.
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string RandomHex(RandomSource& source, size_t chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte yields two digits, the high nibble first. Five chars take three bytes (A0 02 01,
  // giving "a0020"), and the last low nibble goes unused.
  std::vector<uint8_t> bytes((chars + 1) / 2);
  FillRandom(source, bytes);
  std::string out;
  out.reserve(chars);
  for (size_t i = 0; i < chars; ++i) {
    const uint8_t b = bytes[i / 2];
    out.push_back(kHex[i % 2 == 0 ? b >> 4 : b & 0xF]);
  }
  return out;
}

}  // namespace ombrel::testserver
