#pragma once

// A random source for tests: each fill is a counter's next value, its bytes
// low first and repeated, so that values are distinct and known; and a
// switch that makes it fail.

#include <cstdint>
#include <span>

#include "testserver/random_source.h"

namespace ombrel::testserver::testing_support {

class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(uint64_t first = 1) : next_(first) {}
  bool Fill(std::span<uint8_t> out) override {
    ++calls_;
    if (fail_) return false;
    const uint64_t value = next_++;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value >> (8 * (i % 8)));
    return true;
  }
  void set_fail(bool fail) { fail_ = fail; }
  int calls() const { return calls_; }

 private:
  uint64_t next_;
  bool fail_ = false;
  int calls_ = 0;
};

}  // namespace ombrel::testserver::testing_support
