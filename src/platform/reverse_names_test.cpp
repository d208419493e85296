#include "platform/reverse_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/name_server_test_util.h"
#include "platform/process.h"

namespace ombrel::platform {
namespace {

using testing_support::LoopbackNameServer;

constexpr uint32_t kNamed = 0xC0000201;   // 192.0.2.1
constexpr uint32_t kSilent = 0xC0000202;  // 192.0.2.2

TEST(ReverseNamesTest, ReadsTheSystemFiles) {
  const auto servers = ParseNameServers(
      "# comment\nsearch example\nnameserver 10.0.0.53\nnameserver  ::1 # local\n"
      "nameserver not-an-address\nnameserver 10.0.0.54\nnameserver 10.0.0.55\n");
  ASSERT_EQ(servers.size(), 3u);  // the system's resolver reads three too
  EXPECT_EQ(servers[0].ToString(), "10.0.0.53:53");
  EXPECT_EQ(servers[1].ToString(), "[::1]:53");
  EXPECT_EQ(servers[2].ToString(), "10.0.0.54:53");

  const std::string hosts =
      "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n#192.0.2.1 commented\n"
      "192.0.2.1 first alias\n192.0.2.1 second\n";
  struct Case {
    uint32_t address;
    const char* name;
  };
  for (const Case& c : {Case{0x7F000001, "localhost"}, Case{kNamed, "first"}, Case{kSilent, ""}}) {
    EXPECT_EQ(HostsFileName(hosts, c.address), c.name) << c.address;
  }
}

TEST(ReverseNamesTest, AsksTheNameServerAndUsesItsAnswer) {
  LoopbackNameServer server({{kNamed, "router.example.net"}});
  auto names = MakeReverseNames({server.address()}, "");
  EXPECT_EQ(names->Find(kNamed, 2000), "router.example.net");
}

// A silent reverse zone costs the time the caller gives, and no more; the
// hosts file is read first, so what it names asks no server.
TEST(ReverseNamesTest, ASilentServerCostsOnlyTheTimeGiven) {
  LoopbackNameServer server;
  const std::filesystem::path dir = MakeTempDir("ombrel-hosts-");
  std::ofstream(dir / "hosts") << "192.0.2.1 from-hosts\n";
  auto names = MakeReverseNames({server.address(), server.address()}, (dir / "hosts").string());
  EXPECT_EQ(names->Find(kNamed, 300), "from-hosts");
  EXPECT_EQ(server.queries(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(names->Find(kSilent, 300), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(server.queries(), 2);  // each server got its share
  std::filesystem::remove_all(dir);
}

// A name server's answer is hostile input: anything but an answer to this
// very query gives no name, and a name gives only printable text.
TEST(ReverseNamesTest, OnlyAWellFormedAnswerToThisQueryGivesAName) {
  const std::string question = std::string(
                                   "\x01"
                                   "1"
                                   "\x01"
                                   "2"
                                   "\x01"
                                   "0"
                                   "\x03"
                                   "192"
                                   "\x07"
                                   "in-addr"
                                   "\x04"
                                   "arpa",
                                   23) +
                               std::string("\0\x00\x0c\x00\x01", 5);
  auto answer = [&](std::string head, std::string record) { return head + question + record; };
  const std::string ok_head("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  const std::string ptr_head("\xC0\x0C\x00\x0C\x00\x01\x00\x00\x00\x3C\x00", 11);
  auto ptr = [&](std::string rdata) { return ptr_head + static_cast<char>(rdata.size()) + rdata; };
  struct Case {
    const char* what;
    std::string message;
    const char* name;
  };
  const Case cases[] = {
      {"an answer",
       answer(ok_head, ptr(std::string("\x02"
                                       "gw"
                                       "\x03"
                                       "net",
                                       7) +
                           '\0')),
       "gw.net"},
      {"bytes escaped",
       answer(ok_head, ptr(std::string("\x03"
                                       "a\nb",
                                       4) +
                           '\0')),
       "a\\010b"},
      {"another query's",
       answer(std::string("\x12\x35", 2) + ok_head.substr(2), ptr(std::string("\x02"
                                                                              "gw",
                                                                              3) +
                                                                  '\0')),
       ""},
      {"an error", answer(ok_head.substr(0, 3) + '\x83' + ok_head.substr(4), ""), ""},
      {"a pointer loop",
       answer(ok_head, ptr(std::string("\xC0", 1) + static_cast<char>(12 + 23 + 5 + 12))), ""},
      {"cut short",
       answer(ok_head, ptr(std::string("\x09"
                                       "gw",
                                       3))),
       ""},
      {"no answer record", answer(ok_head.substr(0, 7) + '\0' + ok_head.substr(8), ""), ""},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.message.data());
    EXPECT_EQ(PtrAnswerName(bytes, c.message.size(), 0x1234), c.name) << c.what;
  }
}

}  // namespace
}  // namespace ombrel::platform
