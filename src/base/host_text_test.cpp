#include "base/host_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::base {
namespace {

using namespace std::string_literals;

TEST(HostText, NamesAddressesAndPorts) {
  const struct {
    std::string text;
    bool host;
    bool host_and_port;
  } cases[] = {
      {"ts.example", true, true},
      {"Test-1_a.example.", true, true},
      {"127.0.0.1", true, true},
      {"[::1]", true, true},
      {"[2001:db8::1]", true, true},
      {"ts.example:8080", false, true},
      {"[::1]:443", false, true},
      {"127.0.0.1:65535", false, true},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:0", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:80x", false, false},
      {"", false, false},
      {"::1", false, false},
      {"[::1", false, false},
      {"[x]", false, false},
      {"a b", false, false},
      {"a\r\nHost: b", false, false},
      {"a\0b"s, false, false},
      {"a%0d", false, false},
      {"a/b", false, false},
      {"a&b=c", false, false},
      {"user@host", false, false},
      {std::string(254, 'a'), false, false},
      {std::string(253, 'a'), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsHostName(c.text), c.host);
    EXPECT_EQ(IsHostAndPort(c.text), c.host_and_port);
  }
}

}  // namespace
}  // namespace ombrel::base
