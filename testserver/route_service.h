#pragma once

// The route test's side of the server: the look-up of names (reverse DNS),
// owners and locations (the operator's ranges table, "route-ranges.csv" in
// the data directory: first address, last address, owner, location; then
// the MaxMind databases given with --route-mmdb) for hop addresses, and the
// trace that the server runs towards the client that asks for it, streamed
// as lines (scrambled when the request says "scramble=1") with the same
// names, owners and locations.
// A server that traced wherever a page said would be a reflector, so any
// other destination is refused, and concurrent traces are capped per client
// and overall.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reverse_names.h"
#include "testserver/address_counter.h"
#include "testserver/name_pool.h"
#include "testserver/route_mmdb.h"
#include "testserver/service.h"

namespace ombrel::testserver {

struct RouteRange {
  uint32_t first = 0;
  uint32_t last = 0;
  std::string owner;
  std::string location;
};

// Reads the ranges table; malformed lines are skipped, at most kMaxRanges kept.
std::vector<RouteRange> ParseRouteRanges(std::string_view csv);
inline constexpr size_t kMaxRouteRanges = 100000;
const RouteRange* FindRouteRange(const std::vector<RouteRange>& ranges, uint32_t address);

// Owner and location of an address: the ranges table's where it names the
// address (the operator's own word), each field it leaves empty from the
// first database that knows it.
RouteGeoFacts DescribeRouteAddress(const std::vector<RouteRange>& ranges,
                                   const std::vector<std::unique_ptr<RouteMmdb>>& databases,
                                   uint32_t address);

inline constexpr int kMaxTracesPerClient = 1;
inline constexpr int kMaxTraces = 4;
inline constexpr size_t kMaxLookupAddresses = 64;

// Where the services started after this find reverse names; null: the
// system's hosts file and name servers.
void SetReverseNamesFactoryForTest(
    std::function<std::unique_ptr<platform::ReverseNames>()> factory);

class RouteService final : public Service {
 public:
  bool Start(ServiceHost& host, std::string* error) override;
  void AppendConfig(std::string_view peer, std::string* out) const override;
  void Stop() override;
  RouteGeoFacts Describe(uint32_t address) const {
    return DescribeRouteAddress(ranges, databases, address);
  }

  // Open traces (the sessions count themselves in and out).
  AddressCounter traces;
  std::vector<RouteRange> ranges;
  std::vector<std::unique_ptr<RouteMmdb>> databases;
  ServiceHost* host = nullptr;
  // Reverse names of the hops, for look-ups and traces alike.
  std::unique_ptr<NamePool> names;

 private:
  void Lookup(const std::shared_ptr<HttpExchange>& ex);
  void Trace(const std::shared_ptr<HttpExchange>& ex);
};

}  // namespace ombrel::testserver
