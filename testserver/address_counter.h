#pragma once

// How many of one thing (streams, connections) each client address holds,
// beside the total: the per-client and global shares of a service.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ombrel::testserver {

class AddressCounter {
 public:
  // True when one more for `address` stays within both caps.
  bool Room(std::string_view address, int max_total, int max_per_address) const {
    return total_ < max_total && Of(address) < max_per_address;
  }
  int Of(std::string_view address) const {
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second;
  }
  int total() const { return total_; }

  void Add(const std::string& address) {
    ++total_;
    ++by_address_[address];
  }
  // An address that holds nothing leaves the map, which stays as small as the
  // set of clients present. A removal the counter never saw gives nothing
  // back, so a slip elsewhere cannot open room beyond the caps.
  void Remove(std::string_view address) {
    const auto it = by_address_.find(address);
    if (it == by_address_.end()) return;
    --total_;
    if (--it->second == 0) by_address_.erase(it);
  }
  size_t addresses() const { return by_address_.size(); }

 private:
  int total_ = 0;
  std::map<std::string, int, std::less<>> by_address_;
};

}  // namespace ombrel::testserver
