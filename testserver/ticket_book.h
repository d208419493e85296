#pragma once

// Which tests are running, for --max-tests. Pure: the caller tells the time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ombrel::testserver {

// Tests count as running from their ticket until their data connections are
// over: a granted ticket holds a lease until the peer opens a data connection
// (or the lease runs out); a peer with open data connections is one running
// test however many connections it uses.
class TicketBook {
 public:
  // Grants a ticket unless `max_tests` (> 0) are running.
  bool Grant(const std::string& peer, int64_t now_ms, int max_tests, int64_t lease_ms) {
    Expire(now_ms);
    if (max_tests > 0 && Running() >= static_cast<size_t>(max_tests)) return false;
    leases_.push_back({peer, now_ms + lease_ms});
    return true;
  }
  void DataStarted(const std::string& peer) {
    ++active_[peer];
    std::erase_if(leases_, [&](const Lease& l) { return l.peer == peer; });
  }
  void DataEnded(const std::string& peer) {
    auto it = active_.find(peer);
    if (it != active_.end() && --it->second <= 0) active_.erase(it);
  }
  size_t Running() const { return active_.size() + leases_.size(); }
  // True while `peer` holds a granted lease that has not run out.
  bool HasLease(const std::string& peer, int64_t now_ms) const {
    for (const Lease& l : leases_)
      if (l.peer == peer && l.expires_ms > now_ms) return true;
    return false;
  }

 private:
  struct Lease {
    std::string peer;
    int64_t expires_ms;
  };
  void Expire(int64_t now_ms) {
    std::erase_if(leases_, [&](const Lease& l) { return l.expires_ms <= now_ms; });
  }
  std::vector<Lease> leases_;
  std::map<std::string, int> active_;
};

}  // namespace ombrel::testserver
