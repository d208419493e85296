#pragma once

// What one client address may draw from a UDP service, beside what all
// clients together may: answers and bytes in the current second, bytes in
// the current minute, and streams running at once with their rates. Counted
// by the address the datagrams come from. A client past its own share is
// told once a second (a refusal no larger than its request, so that it can
// tell a bound from a loss); past the share of all, or past that one
// refusal, it gets nothing, since refusals are traffic too.
//
// What is kept stays as small as the clients of the current second and
// minute and the streams running, and never holds more than `max_addresses`.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ombrel::testserver {

class AddressBudget {
 public:
  // 0 leaves a figure unbounded.
  struct Limits {
    // For one address.
    int answers_per_second = 0;
    uint64_t bytes_per_second = 0;  // answers of this second and running streams' rates
    uint64_t bytes_per_minute = 0;  // answers and whole streams started this minute
    int streams = 0;
    // For all addresses together.
    int total_answers_per_second = 0;
    uint64_t total_bytes_per_second = 0;
    int total_streams = 0;
    size_t max_addresses = 65536;
  };
  enum class Verdict { kSpend, kRefuse, kDrop };

  explicit AddressBudget(Limits limits) : limits_(limits) {}

  // One answer of `bytes` to `address`: counted when it may go.
  Verdict Spend(const std::string& address, uint64_t bytes, int64_t now_ms);
  // A stream of `bytes_per_second` and `total_bytes` in all: counted, and
  // holding its place and rate until EndStream, when it may start.
  Verdict StartStream(const std::string& address, uint64_t bytes_per_second,
                      uint64_t total_bytes, int64_t now_ms);
  // Gives back a stream's place; a stream the budget never started gives
  // nothing back.
  void EndStream(const std::string& address, uint64_t bytes_per_second);

  int streams_of(std::string_view address) const;
  int streams() const { return total_streams_; }

 private:
  struct Second {
    int answers = 0;
    uint64_t bytes = 0;
    bool refused = false;
  };
  struct Streams {
    int count = 0;
    uint64_t rate = 0;
  };
  void Turn(int64_t now_ms);
  // The verdict for a request past `address`'s own share.
  Verdict Refuse(const std::string& address);
  static bool Within(uint64_t used, uint64_t more, uint64_t limit) {
    return limit == 0 || (more <= limit && used <= limit - more);
  }

  Limits limits_;
  int64_t second_ = INT64_MIN;
  int64_t minute_ = INT64_MIN;
  std::map<std::string, Second, std::less<>> this_second_;
  std::map<std::string, uint64_t, std::less<>> this_minute_;
  std::map<std::string, Streams, std::less<>> streams_;
  int total_answers_ = 0;
  uint64_t total_bytes_ = 0;
  int total_streams_ = 0;
  uint64_t total_rate_ = 0;
};

}  // namespace ombrel::testserver
