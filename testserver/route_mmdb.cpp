#include "testserver/route_mmdb.h"

#include <maxminddb.h>

#include <algorithm>

#include "protocol/route_wire.h"

namespace ombrel::testserver {

namespace route = protocol::route;

namespace {

// A text at the given path of the record, bounded as every hop text is; ""
// when the record has none there or it is not a text.
std::string TextAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data;
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return {};
  return std::string(data.utf8_string, std::min<size_t>(data.data_size, route::kMaxHopText));
}

}  // namespace

RouteMmdb::RouteMmdb(OpenKey) : db_(std::make_unique<MMDB_s>()) {}

RouteMmdb::~RouteMmdb() {
  if (db_) MMDB_close(db_.get());
}

std::unique_ptr<RouteMmdb> RouteMmdb::Open(const std::string& path, std::string* error) {
  auto db = std::make_unique<RouteMmdb>(OpenKey{});
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (status != MMDB_SUCCESS) {
    // MMDB_open leaves nothing to close when it fails.
    db->db_.reset();
    if (error) *error = path + ": " + MMDB_strerror(status);
    return nullptr;
  }
  return db;
}

RouteGeoFacts RouteMmdb::Find(uint32_t address) const {
  RouteGeoFacts facts;
  if (address == 0) return facts;
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  // A numeric address: no name is resolved.
  MMDB_lookup_result_s found =
      MMDB_lookup_string(db_.get(), route::DottedAddress(address).c_str(), &gai_error, &mmdb_error);
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !found.found_entry) return facts;

  static const char* const kAsOrg[] = {"autonomous_system_organization", nullptr};
  static const char* const kAsNumber[] = {"autonomous_system_number", nullptr};
  static const char* const kIsp[] = {"isp", nullptr};
  static const char* const kOrganisation[] = {"organization", nullptr};
  static const char* const kCity[] = {"city", "names", "en", nullptr};
  static const char* const kCountry[] = {"country", "names", "en", nullptr};

  facts.owner = TextAt(&found.entry, kAsOrg);
  if (!facts.owner.empty()) {
    MMDB_entry_data_s number;
    if (MMDB_aget_value(&found.entry, &number, kAsNumber) == MMDB_SUCCESS && number.has_data &&
        number.type == MMDB_DATA_TYPE_UINT32)
      facts.owner = "AS" + std::to_string(number.uint32) + " " + facts.owner;
  }
  if (facts.owner.empty()) facts.owner = TextAt(&found.entry, kIsp);
  if (facts.owner.empty()) facts.owner = TextAt(&found.entry, kOrganisation);
  facts.owner = facts.owner.substr(0, route::kMaxHopText);

  const std::string city = TextAt(&found.entry, kCity);
  const std::string country = TextAt(&found.entry, kCountry);
  // The same "city;country" form as the ranges table: the agent shows the
  // part before the ';'.
  if (!city.empty() && !country.empty()) {
    facts.location = city + ";" + country;
  } else {
    facts.location = city.empty() ? country : city;
  }
  return facts;
}

}  // namespace ombrel::testserver
