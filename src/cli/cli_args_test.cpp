#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/page_limits.h"

namespace ombrel::cli {
namespace {

ParseResult Parse(std::vector<std::string_view> args) {
  return ParseArguments(args);
}

TEST(CliArgsTest, OptionsBecomeThePagesKeys) {
  struct Case {
    std::vector<std::string_view> args;
    std::string query;
  };
  const Case cases[] = {
      {{"speed", "--server", "127.0.0.1:8080"},
       "testtype=speed&sid=ombrel-cli&testto=127.0.0.1:8080"},
      {{"speed", "--server=h:1", "--direction", "up", "--duration", "2000"},
       "testtype=speed&sid=ombrel-cli&testto=h:1&dodownload=no&doupload=yes&testtime=2000"},
      {{"speed", "--server", "h", "--sessions", "4"},
       "testtype=speed&sid=ombrel-cli&testto=h&numsockets=4&numusockets=4&displayspeed=end"},
      {{"speed", "--server", "h", "--latency", "no", "--json"},
       "testtype=speed&sid=ombrel-cli&testto=h&latency=no"},
      {{"capacity", "--server", "h", "--max-rate", "1000000"},
       "testtype=capacity&sid=ombrel-cli&testto=h&udpmaxbandwidth=1000000&udpmaxubandwidth="
       "1000000"},
      {{"firewall", "--server", "h", "--ports", "80/81/tcp/1+53/53/udp/2"},
       "testtype=firewall&sid=ombrel-cli&testto=h&testports=80/81/tcp/1+53/53/udp/2"},
      {{"dhcp", "--interface", "eth0", "--options", "1+3+6"},
       "testtype=dhcp&sid=ombrel-cli&iface=eth0&options=1+3+6"},
      {{"voip", "--server", "h", "--duration", "2", "--stun", "yes", "--stun-server", "[::1]"},
       "testtype=voip&sid=ombrel-cli&testto=h&simulationseconds=2&stun=yes&stundomainname=[::1]"},
  };
  for (const Case& c : cases) {
    const ParseResult r = Parse(c.args);
    ASSERT_TRUE(r.invocation) << c.args[0] << ": " << r.error;
    EXPECT_EQ(PageQuery(*r.invocation), c.query);
  }
}

TEST(CliArgsTest, RefusesWhatThePageCouldNotAsk) {
  namespace limits = session::page_limits;
  const std::string over = std::to_string(limits::kMaxTestTimeMs + 1);
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"ping", "--server", "h"},
      {"speed"},                                       // no server
      {"speed", "--server", "h&testtype=dhcp"},        // a second key in the host
      {"speed", "--server", "h", "--duration", over},  // above the page's bound
      {"speed", "--server", "h", "--duration", "0"},
      {"speed", "--server", "h", "--duration", "12x"},
      {"speed", "--server", "h", "--direction", "sideways"},
      {"speed", "--server", "h", "--ports", "80/80/tcp/1"},  // another kind's option
      {"speed", "--server", "h", "--duration"},              // no value
      {"speed", "--server", "h", "--duration", "1", "--duration", "2"},
      {"firewall", "--server", "h", "--ports", "80/80/tcp/1&testtype=route"},
      {"dhcp", "--interface", "eth0 x"},
      {"dhcp", "--options", "1,3"},
      {"voip", "--server", "h", "--stun-server",
       "stun.example:3478"},  // a host, no port  // a comma would cut the page key's value
      {"speed", "--server", "h", "extra"},
  };
  for (const auto& args : cases) {
    const ParseResult r = Parse(args);
    EXPECT_FALSE(r.invocation) << (args.empty() ? "(none)" : std::string(args.back()));
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(CliArgsTest, HelpListsEveryOptionWithUnitDefaultAndBounds) {
  for (const KindSpec& kind : Kinds()) {
    const std::string help = HelpText(&kind);
    for (const OptionSpec& o : kind.options) {
      EXPECT_NE(help.find("--" + std::string(o.name)), std::string::npos) << o.name;
      EXPECT_NE(help.find("default " + std::string(o.default_text)), std::string::npos) << o.name;
      if (o.type == OptionSpec::Type::kNumber) {
        EXPECT_NE(help.find(std::to_string(o.min) + ".." + std::to_string(o.max) + " " +
                            std::string(o.unit)),
                  std::string::npos)
            << o.name;
      }
    }
  }
  const ParseResult r = Parse({"voip", "--help"});
  ASSERT_TRUE(r.invocation);
  EXPECT_TRUE(r.invocation->help);
  EXPECT_EQ(r.invocation->kind, FindKind("voip"));
}

}  // namespace
}  // namespace ombrel::cli
