#pragma once

// An operator's MaxMind database, read through libmaxminddb: the network
// owner (ASN or ISP databases) and the location (City or Country databases)
// of an address. Opened once when the server starts and only read after, on
// the event loop thread.

#include <cstdint>
#include <memory>
#include <string>

struct MMDB_s;

namespace ombrel::testserver {

struct RouteGeoFacts {
  std::string owner;     // "AS<number> <organisation>", the ISP or the organisation
  std::string location;  // "city;country", or the one of them the database knows
};

class RouteMmdb {
  struct OpenKey {};

 public:
  explicit RouteMmdb(OpenKey);
  // Null with the reason in *error when the file is not a readable database.
  static std::unique_ptr<RouteMmdb> Open(const std::string& path, std::string* error);
  ~RouteMmdb();
  RouteMmdb(const RouteMmdb&) = delete;
  RouteMmdb& operator=(const RouteMmdb&) = delete;

  // What the database says about an IPv4 address (host order); empty texts
  // for what it does not know.
  RouteGeoFacts Find(uint32_t address) const;

 private:
  std::unique_ptr<MMDB_s> db_;
};

}  // namespace ombrel::testserver
