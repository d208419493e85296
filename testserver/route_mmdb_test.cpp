// Owners and locations from MaxMind databases written here for the test,
// read through libmaxminddb as an operator's file would be.

#include "testserver/route_mmdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "protocol/route_wire.h"
#include "testserver/mmdb_writer_test_util.h"
#include "testserver/route_service.h"

namespace ombrel::testserver {
namespace {

using testutil::MmdbValue;
using testutil::MmdbWriter;
using K = MmdbValue::Kind;

// value() throws on text that does not parse, so a mistyped address in a case fails the test
// instead of looking up a wrong address.
uint32_t Address(const char* dotted) {
  return protocol::route::ParseDotted(dotted).value();
}

// Builds a City-style record. A null argument leaves that key out. Find reads only the "en" names,
// so the "fr" name and the iso_code must never show in a result.
MmdbValue City(const char* city, const char* country) {
  std::vector<std::pair<std::string, MmdbValue>> record;
  if (city != nullptr)
    record.push_back(
        {"city", MmdbValue::Map({{"names", MmdbValue::Map({{"en", MmdbValue::Text(city)},
                                                           {"fr", MmdbValue::Text("x")}})}})});
  if (country != nullptr)
    record.push_back(
        {"country",
         MmdbValue::Map({{"iso_code", MmdbValue::Text("FR")},
                         {"names", MmdbValue::Map({{"en", MmdbValue::Text(country)}})}})});
  return MmdbValue::Map(std::move(record));
}

class RouteMmdbTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory named after it, and TearDown removes it with every
  // database written there.
  void SetUp() override {
    dir_ = platform::MakeTempDir(std::string("ombrel-mmdb-") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // EXPECT rather than ASSERT lets this return null on failure, and the callers then assert on the
  // result.
  std::unique_ptr<RouteMmdb> Open(const MmdbWriter& writer, const char* name) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(writer.WriteTo(path));
    std::string error;
    auto db = RouteMmdb::Open(path, &error);
    EXPECT_TRUE(db) << error;
    return db;
  }
  std::filesystem::path dir_;
};

// Covers each database kind against Find's rules. The longest matching prefix decides the record.
// An ASN number is put in front of the organisation as "AS<number> ", and isp comes before
// organization. City and country are joined with ';' when both are known.
TEST_F(RouteMmdbTest, LocationsAndOwnersOfEachKindOfDatabase) {
  // A City database as published: an IPv6 tree with IPv4 under ::/96.
  MmdbWriter city("Test-City", 6);
  city.Insert(Address("10.0.0.0"), 8, City("Paris", "France"));
  city.Insert(Address("10.1.0.0"), 16, City(nullptr, "Germany"));
  city.Insert(Address("192.0.2.128"), 25, City("Lyon", nullptr));
  MmdbWriter asn("Test-ASN", 4);
  asn.Insert(Address("10.0.0.0"), 8,
             MmdbValue::Map({{"autonomous_system_number", MmdbValue::Number(K::kUint32, 64500)},
                             {"autonomous_system_organization", MmdbValue::Text("Example Net")}}));
  asn.Insert(Address("10.3.0.0"), 16,
             MmdbValue::Map({{"autonomous_system_organization", MmdbValue::Text("No Number")}}));
  MmdbWriter isp("Test-ISP", 4);
  isp.Insert(Address("10.0.0.0"), 8,
             MmdbValue::Map({{"isp", MmdbValue::Text("Lab ISP")},
                             {"organization", MmdbValue::Text("Lab Org")}}));
  isp.Insert(Address("10.4.0.0"), 16,
             MmdbValue::Map({{"organization", MmdbValue::Text("Org Only")}}));
  const auto city_db = Open(city, "city.mmdb");
  const auto asn_db = Open(asn, "asn.mmdb");
  const auto isp_db = Open(isp, "isp.mmdb");
  ASSERT_TRUE(city_db && asn_db && isp_db);

  struct Case {
    const RouteMmdb* db;
    const char* address;
    const char* owner;
    const char* location;
  };
  const Case cases[] = {
      {city_db.get(), "10.200.0.1", "", "Paris;France"},
      {city_db.get(), "10.1.2.3", "", "Germany"},  // the narrower network, country only
      {city_db.get(), "192.0.2.200", "", "Lyon"},
      {city_db.get(), "192.0.2.1", "", ""},  // beside the network
      {city_db.get(), "11.0.0.1", "", ""},
      {city_db.get(), "0.0.0.0", "", ""},
      {asn_db.get(), "10.9.9.9", "AS64500 Example Net", ""},
      {asn_db.get(), "10.3.0.1", "No Number", ""},
      {asn_db.get(), "172.16.0.1", "", ""},
      {isp_db.get(), "10.0.0.1", "Lab ISP", ""},
      {isp_db.get(), "10.4.4.4", "Org Only", ""},
  };
  for (const Case& c : cases) {
    const RouteGeoFacts facts = c.db->Find(Address(c.address));
    EXPECT_EQ(facts.owner, c.owner) << c.address;
    EXPECT_EQ(facts.location, c.location) << c.address;
  }
}

// Shows how DescribeRouteAddress fills the facts. The ranges table is tried first. Then each
// database in turn fills only the fields still empty.
TEST_F(RouteMmdbTest, TheRangesTableComesFirstAndDatabasesFillTheRest) {
  MmdbWriter city("Test-City", 6);
  city.Insert(Address("10.0.0.0"), 8, City("Paris", "France"));
  MmdbWriter asn("Test-ASN", 4);
  asn.Insert(Address("10.0.0.0"), 8,
             MmdbValue::Map({{"autonomous_system_organization", MmdbValue::Text("From ASN")}}));
  std::vector<std::unique_ptr<RouteMmdb>> databases;
  databases.push_back(Open(city, "city.mmdb"));
  databases.push_back(Open(asn, "asn.mmdb"));
  ASSERT_TRUE(databases[0] && databases[1]);
  const std::vector<RouteRange> ranges = ParseRouteRanges(
      "10.1.0.0,10.1.255.255,Table Net,Lyon;France\n"
      "10.2.0.0,10.2.255.255,Owner Only\n");
  struct Case {
    const char* address;
    const char* owner;
    const char* location;
  };
  const Case cases[] = {{"10.1.0.1", "Table Net", "Lyon;France"},
                        {"10.2.0.1", "Owner Only", "Paris;France"},
                        {"10.3.0.1", "From ASN", "Paris;France"},
                        {"11.0.0.1", "", ""}};
  for (const Case& c : cases) {
    const RouteGeoFacts facts = DescribeRouteAddress(ranges, databases, Address(c.address));
    EXPECT_EQ(facts.owner, c.owner) << c.address;
    EXPECT_EQ(facts.location, c.location) << c.address;
  }
}

TEST_F(RouteMmdbTest, LongTextsAreBoundedAndBadFilesRefused) {
  MmdbWriter asn("Test-ASN", 4);
  asn.Insert(Address("10.0.0.0"), 8,
             MmdbValue::Map({{"isp", MmdbValue::Text(std::string(70000, 'x'))}}));
  const auto db = Open(asn, "long.mmdb");
  ASSERT_TRUE(db);
  // The 70000-character isp text is cut to kMaxHopText when it is read.
  EXPECT_EQ(db->Find(Address("10.0.0.1")).owner.size(), protocol::route::kMaxHopText);

  // A ranges-table line saved under a database name must be refused like a missing file. Open puts
  // the path at the start of its error, which the loop checks.
  std::ofstream(dir_ / "not.mmdb") << "10.0.0.0,10.255.255.255,Owner,Place\n";
  for (const std::filesystem::path& path : {dir_ / "not.mmdb", dir_ / "missing.mmdb"}) {
    std::string error;
    EXPECT_EQ(RouteMmdb::Open(path.string(), &error), nullptr) << path;
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ombrel::testserver
