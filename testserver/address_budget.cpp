/*
 * Keeps per-address and server-wide counts of answers, bytes and streams and gives each request a
 * verdict of spend, refuse or drop. Spend and StartStream first call Turn to clear the counts of a
 * past second or minute. They then check the server-wide limits, then the address's own share,
 * then the bound on kept addresses, and record the request only after all three pass. Refuse lets
 * an address have one kRefuse per second. EndStream gives back a stream's count and rate but not
 * its minute bytes.
 */
#include "testserver/address_budget.h"

#include <algorithm>

namespace ombrel::testserver {

// The window is the integer quotient of the time, so 1000 ms and 1999 ms share second 1. Because
// second_ and minute_ start at INT64_MIN, the first call always clears.
void AddressBudget::Turn(int64_t now_ms) {
  const int64_t second = now_ms / 1000;
  if (second != second_) {
    second_ = second;
    this_second_.clear();
    total_answers_ = 0;
    total_bytes_ = 0;
  }
  const int64_t minute = now_ms / 60000;
  if (minute != minute_) {
    minute_ = minute;
    this_minute_.clear();
  }
}

AddressBudget::Verdict AddressBudget::Refuse(const std::string& address) {
  // A full second map takes no new address, not even to note its refusal, so the verdict is a
  // drop.
  if (this_second_.size() >= limits_.max_addresses && this_second_.count(address) == 0) {
    return Verdict::kDrop;
  }
  // This creates the entry on first use. Its refused flag then turns every later request of this
  // second into a drop.
  Second& s = this_second_[address];
  if (s.refused) return Verdict::kDrop;
  s.refused = true;
  return Verdict::kRefuse;
}

AddressBudget::Verdict AddressBudget::Spend(const std::string& address, uint64_t bytes,
                                            int64_t now_ms) {
  Turn(now_ms);
  // Past the share of all, an answer is dropped, not refused. The rates of running streams count
  // against this second's bytes as well.
  if ((limits_.total_answers_per_second != 0 &&
       total_answers_ >= limits_.total_answers_per_second) ||
      !Within(total_bytes_ + total_rate_, bytes, limits_.total_bytes_per_second)) {
    return Verdict::kDrop;
  }
  const auto sec = this_second_.find(address);
  const Second used = sec == this_second_.end() ? Second{} : sec->second;
  const auto min = this_minute_.find(address);
  const uint64_t minute_used = min == this_minute_.end() ? 0 : min->second;
  const auto st = streams_.find(address);
  const uint64_t rate = st == streams_.end() ? 0 : st->second.rate;
  if ((limits_.answers_per_second != 0 && used.answers >= limits_.answers_per_second) ||
      !Within(used.bytes + rate, bytes, limits_.bytes_per_second) ||
      !Within(minute_used, bytes, limits_.bytes_per_minute)) {
    return Refuse(address);
  }
  // This is reached only when the address's own share allows the answer. A new address is dropped
  // when either map is full, since it would add an entry.
  if ((sec == this_second_.end() && this_second_.size() >= limits_.max_addresses) ||
      (min == this_minute_.end() && this_minute_.size() >= limits_.max_addresses)) {
    return Verdict::kDrop;
  }
  Second& s = this_second_[address];
  ++s.answers;
  s.bytes += bytes;
  this_minute_[address] += bytes;
  ++total_answers_;
  total_bytes_ += bytes;
  return Verdict::kSpend;
}

AddressBudget::Verdict AddressBudget::StartStream(const std::string& address,
                                                  uint64_t bytes_per_second,
                                                  uint64_t total_bytes, int64_t now_ms) {
  Turn(now_ms);
  // Unlike Spend, a full server refuses here, so the first request of an address in each second
  // still gets a kRefuse.
  if ((limits_.total_streams != 0 && total_streams_ >= limits_.total_streams) ||
      !Within(total_bytes_ + total_rate_, bytes_per_second, limits_.total_bytes_per_second)) {
    // A full server is every client's limit, told like any other refusal.
    return Refuse(address);
  }
  const auto sec = this_second_.find(address);
  const uint64_t second_used = sec == this_second_.end() ? 0 : sec->second.bytes;
  const auto min = this_minute_.find(address);
  const uint64_t minute_used = min == this_minute_.end() ? 0 : min->second;
  const auto st = streams_.find(address);
  const Streams running = st == streams_.end() ? Streams{} : st->second;
  if ((limits_.streams != 0 && running.count >= limits_.streams) ||
      !Within(second_used + running.rate, bytes_per_second, limits_.bytes_per_second) ||
      !Within(minute_used, total_bytes, limits_.bytes_per_minute)) {
    return Refuse(address);
  }
  if (min == this_minute_.end() && this_minute_.size() >= limits_.max_addresses) {
    return Verdict::kDrop;
  }
  Streams& s = streams_[address];
  ++s.count;
  s.rate += bytes_per_second;
  // The whole stream's bytes are charged to this minute at start, and EndStream never gives them
  // back.
  this_minute_[address] += total_bytes;
  ++total_streams_;
  total_rate_ += bytes_per_second;
  return Verdict::kSpend;
}

void AddressBudget::EndStream(const std::string& address, uint64_t bytes_per_second) {
  const auto it = streams_.find(address);
  if (it == streams_.end()) return;
  --total_streams_;
  // Clamping keeps the rates from wrapping below zero when a caller gives back more than was
  // started.
  const uint64_t rate = std::min(bytes_per_second, it->second.rate);
  it->second.rate -= rate;
  total_rate_ -= std::min(rate, total_rate_);
  // Since streams_ is only reached through its own entries, an address appears there only while it
  // has a running stream.
  if (--it->second.count == 0) streams_.erase(it);
}

int AddressBudget::streams_of(std::string_view address) const {
  const auto it = streams_.find(address);
  return it == streams_.end() ? 0 : it->second.count;
}

}  // namespace ombrel::testserver
