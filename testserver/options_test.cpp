/*
 * Checks ParseOptions against whole command lines: the defaults of an empty one, a line that sets
 * each flag, lines that must be refused, the operator-access flags and the route flags. Each test
 * reads the returned Options fields directly. A refused line must come back as nullopt with a
 * non-empty error and, except for --help, with help left false. Flags are given both with a
 * separate value and in the "--name=value" form.
 */
#include "testserver/options.h"

#include <gtest/gtest.h>

namespace ombrel::testserver {
namespace {

// An empty argument list yields the built-in defaults: the two loopback sites, and max_tests and
// xfer at 0, which means no limit.
TEST(OptionsTest, Defaults) {
  std::string error;
  const auto o = ParseOptions({}, &error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->addr, "127.0.0.1");
  EXPECT_EQ(o->http_port, 8080);
  EXPECT_EQ(o->download_port, 8081);
  EXPECT_EQ(o->upload_port, 8082);
  EXPECT_EQ(o->data_dir, "./ombrel-data");
  ASSERT_EQ(o->sites.size(), 2u);
  EXPECT_EQ(o->sites[0].host, "127.0.0.1");
  EXPECT_EQ(o->sites[1].host, "localhost");
  EXPECT_EQ(o->max_tests, 0);
  EXPECT_EQ(o->ticket_delay_ms, 0);
  EXPECT_EQ(o->xfer, 0u);
  EXPECT_TRUE(o->tcp_metrics);
  EXPECT_TRUE(o->latency.enabled);
  EXPECT_EQ(o->latency.udp_port, 0);
}

// "--download-port 0" is accepted, so a zero port passes the range check. "Example.COM=L" shows
// that hosts are lower-cased and the letter after '=' becomes the answer, while a bare host takes
// '*'.
TEST(OptionsTest, GoodCommandLines) {
  std::string error;
  const auto o = ParseOptions({"--addr",
                               "::1",
                               "--http-port=9000",
                               "--download-port",
                               "0",
                               "--upload-port",
                               "9002",
                               "--data-dir",
                               "/tmp/x",
                               "--web-dir",
                               "w",
                               "--updates-dir",
                               "u",
                               "--allow-site",
                               "Example.COM=L",
                               "--allow-site",
                               "b.test",
                               "--max-tests",
                               "3",
                               "--ticket-delay",
                               "2500",
                               "--xfer",
                               "1000000",
                               "--no-tcp-metrics",
                               "--capacity-port",
                               "9003",
                               "--capacity-maxbw",
                               "625000",
                               "--capacity-maxpps",
                               "700",
                               "--capacity-maxxfer",
                               "5000000",
                               "--latency-port",
                               "9004",
                               "--no-latency"},
                              &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->addr, "::1");
  EXPECT_EQ(o->http_port, 9000);
  EXPECT_EQ(o->download_port, 0);
  EXPECT_EQ(o->upload_port, 9002);
  EXPECT_EQ(o->data_dir, "/tmp/x");
  EXPECT_EQ(o->web_dir, "w");
  EXPECT_EQ(o->updates_dir, "u");
  // Sites given on the command line replace the default ones.
  ASSERT_EQ(o->sites.size(), 2u);
  EXPECT_EQ(o->sites[0].host, "example.com");
  EXPECT_EQ(o->sites[0].answer, 'L');
  EXPECT_EQ(o->sites[1].host, "b.test");
  EXPECT_EQ(o->sites[1].answer, '*');
  EXPECT_EQ(o->max_tests, 3);
  EXPECT_EQ(o->ticket_delay_ms, 2500);
  EXPECT_EQ(o->xfer, 1000000u);
  // --no-tcp-metrics and --no-latency are bare switches that only turn their defaults off.
  EXPECT_FALSE(o->tcp_metrics);
  EXPECT_EQ(o->capacity.port, 9003);
  EXPECT_EQ(o->capacity.max_bandwidth, 625000u);
  EXPECT_EQ(o->capacity.max_packet_rate, 700u);
  EXPECT_EQ(o->capacity.max_transfer, 5000000u);
  EXPECT_EQ(o->latency.udp_port, 9004);
  EXPECT_FALSE(o->latency.enabled);
}

// Each case is one faulty flag: an unknown or positional argument, a missing value, a port past
// 65535 or below zero, trailing junk, a zero rate, an answer outside the four letters or longer
// than one, a host with a space, an address that is a name or carries a prefix length, an empty
// path, a trailing comma in a list, or a value given to a bare switch.
TEST(OptionsTest, BadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--http-port"},
      {"--http-port", "65536"},
      {"--http-port", "-1"},
      {"--http-port", "80x"},
      {"--max-tests", "many"},
      {"--ticket-delay", "-5"},
      {"--xfer", ""},
      {"--capacity-port", "70000"},
      {"--capacity-maxbw", "0"},
      {"--capacity-maxpps", "0"},
      {"--capacity-maxxfer", "-1"},
      {"--allow-site", "a.test=Q"},
      {"--allow-site", "a.test=**"},
      {"--allow-site", "bad host"},
      {"--addr", "1.2.3.4/8"},
      {"--addr", "example.com"},
      {"--addr", "300.1.1.1"},
      {"--data-dir", ""},
      {"--admin-token", ""},
      {"--admin-from", "127.0.0.1,"},
      {"--admin-from", "localhost"},
      {"--admin-from", "10.0.0.0/8"},
      {"--no-tcp-metrics=no"},
      {"--no-latency=1"},
      {"--latency-port", "65536"},
      {"--latency-port"},
      {"positional"},
  };
  for (const auto& args : cases) {
    // Names the flag and its first value, so a failure shows which case broke.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    std::string error;
    bool help = false;
    EXPECT_FALSE(ParseOptions(args, &error, &help));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(help);
  }
  // --help also returns nullopt, but it sets help so the caller can tell it from an error.
  bool help = false;
  std::string error;
  EXPECT_FALSE(ParseOptions({"--help"}, &error, &help));
  EXPECT_TRUE(help);
}

// --admin-from takes comma-separated lists and may repeat, each use appending. An IPv4-mapped IPv6
// address is stored in its plain IPv4 form, matching how the server prints peers.
TEST(OptionsTest, OperatorAccess) {
  std::string error;
  const auto o = ParseOptions(
      {"--admin-token", "/etc/t", "--admin-from", "127.0.0.1,::1", "--admin-from=::ffff:192.0.2.1"},
      &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->admin_token_file, "/etc/t");
  EXPECT_EQ(o->admin_from, (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.1"}));
  EXPECT_TRUE(ParseOptions({}, &error)->admin_from.empty());  // loopback is not implied
}

// Route targets take host names as well as numeric addresses. Five --route-mmdb files exceed
// kMaxRouteMmdb (4) and are refused, as are an empty path and a host with a space.
TEST(OptionsTest, RouteTargetsAndDatabases) {
  std::string error;
  const auto o = ParseOptions({"--route-target", "lan.example", "--route-target=10.0.0.1",
                               "--route-mmdb", "city.mmdb", "--route-mmdb=asn.mmdb"},
                              &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->route_targets, (std::vector<std::string>{"lan.example", "10.0.0.1"}));
  EXPECT_EQ(o->route_mmdb, (std::vector<std::string>{"city.mmdb", "asn.mmdb"}));
  const std::vector<std::vector<std::string>> bad = {
      {"--route-target", "bad host"},
      {"--route-target"},
      {"--route-mmdb", ""},
      {"--route-mmdb", "1", "--route-mmdb", "2", "--route-mmdb", "3", "--route-mmdb", "4",
       "--route-mmdb", "5"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    EXPECT_FALSE(ParseOptions(args, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace ombrel::testserver
