/*
 * Tests the helper in parts and whole: argument building and parsing, frame encoding, the rights
 * text, ServeAgent's loop driven by a scripted FakeIo, and the built program started as a child
 * process.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "dhcp_helper/client_port.h"
#include "dhcp_helper/helper_loop.h"
#include "dhcp_helper/helper_wire.h"
#include "platform/child_process.h"
#include "platform/user_dirs.h"

namespace ombrel::dhcp_helper {
namespace {

std::vector<std::string> Args(const std::string& iface, const std::string& xid,
                              const std::string& options) {
  // The only order ParseArguments accepts: --iface, then --xid, then --options.
  return {"--iface", iface, "--xid", xid, "--options", options};
}

TEST(HelperArguments, WhatTheAgentWritesReadsBack) {
  // These cover a zero and an all-ones xid, no codes at all, and the codes 0 and 255 at the
  // range's edges.
  const Request requests[] = {
      {"eth0", 0x73CA4125, {1, 3, 6, 15, 28, 51, 54}},
      {"veth-x.1", 0, {}},
      {"wlp3s0", 0xFFFFFFFF, {0, 255}},
  };
  for (const Request& r : requests) {
    std::string why;
    const std::vector<std::string> args = BuildArguments(r);
    const std::optional<Request> back = ParseArguments(args, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(*back, r);
  }
  // The xid is written as eight lowercase hex digits, and the codes are joined with '+'.
  EXPECT_EQ(BuildArguments({"eth0", 0xAB, {1, 3}}), Args("eth0", "000000ab", "1+3"));
}

TEST(HelperArguments, AnythingElseIsRefusedWithTheReason) {
  std::string many;
  // This builds 256 codes, one more than the 255 allowed.
  for (int i = 0; i < 256; ++i) many += (i ? "+" : "") + std::to_string(i % 256);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {"nothing", {}, "expected --iface"},
      {"another order", {"--xid", "00000001", "--iface", "eth0", "--options", ""}, "expected"},
      {"one more", {"--iface", "eth0", "--xid", "00000001", "--options", "", "--port"}, "expected"},
      {"a flag in the name's place", Args("--xid", "00000001", ""), "not an interface name"},
      {"a path", Args("../../etc", "00000001", ""), "not an interface name"},
      {"a slash", Args("a/b", "00000001", ""), "not an interface name"},
      {"a line break", Args("eth0\n--xid", "00000001", ""), "not an interface name"},
      {"empty name", Args("", "00000001", ""), "not an interface name"},
      {"16 bytes", Args("abcdefghijklmnop", "00000001", ""), "not an interface name"},
      {"dot", Args(".", "00000001", ""), "not an interface name"},
      {"7 digits", Args("eth0", "1234567", ""), "not 8 hexadecimal digits"},
      {"not hex", Args("eth0", "1234567g", ""), "not 8 hexadecimal digits"},
      {"0x", Args("eth0", "0x123456", ""), "not 8 hexadecimal digits"},
      {"empty code", Args("eth0", "00000001", "1++3"), "codes from 0 to 255"},
      {"leading plus", Args("eth0", "00000001", "+1"), "codes from 0 to 255"},
      {"trailing plus", Args("eth0", "00000001", "1+"), "codes from 0 to 255"},
      {"256", Args("eth0", "00000001", "1+256"), "codes from 0 to 255"},
      {"four digits", Args("eth0", "00000001", "0001"), "codes from 0 to 255"},
      {"commas", Args("eth0", "00000001", "1,3"), "codes from 0 to 255"},
      {"negative", Args("eth0", "00000001", "-1"), "codes from 0 to 255"},
      {"256 codes", Args("eth0", "00000001", many), "more than 255 option codes"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseArguments(c.args, &why)) << c.name;
    // The reason is matched as a substring, so the refusal must name its cause.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

TEST(HelperFrames, EachTypeReadsBackAndMalformedOnesAreRefused) {
  const platform::MacAddress mac = {2, 0, 0, 0, 0, 7};
  auto ready = ReadFrame(ReadyFrame(mac, "veth1"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, FrameType::kReady);
  EXPECT_EQ(ready->mac, mac);
  EXPECT_EQ(ready->text, "veth1");
  // Sent frames must carry a positive count, zero and a negative errno value unchanged.
  for (int32_t sent : {244, 0, -EPERM}) {
    auto f = ReadFrame(SentFrame(sent));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sent, sent);
  }
  auto failed = ReadFrame(TextFrame(FrameType::kFailed, "no\nport\x01"));
  ASSERT_TRUE(failed);
  // Each control byte, including '\n', becomes '?'.
  EXPECT_EQ(failed->text, "no?port?") << "control bytes never reach a log line whole";
  const std::vector<uint8_t> big(2000, 7);
  auto datagram = ReadFrame(DatagramFrame(big));
  ASSERT_TRUE(datagram);
  // A 2000-byte datagram is cut to kMaxDatagram.
  EXPECT_EQ(datagram->datagram.size(), kMaxDatagram);

  // Each of these is refused: an empty message, an unknown type letter, malformed sent and ready
  // frames, a frame over kMaxFrame and a text over kMaxText.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'X', 1, 2},
      {'S', 0, 0, 1},
      {'R', 1, 2, 3, 4, 5, 6},
      std::vector<uint8_t>(kMaxFrame + 1, 'D'),
      [] {
        std::vector<uint8_t> long_text(kMaxText + 2, 'a');
        long_text[0] = 'L';
        return long_text;
      }(),
  };
  for (const auto& message : bad) EXPECT_FALSE(ReadFrame(message)) << message.size();
}

TEST(DhcpRightsText, NamesWhatIsMissing) {
  struct Case {
    platform::LinkPrivileges held;
    int port_start;
    const char* lacks;
  };
  const Case cases[] = {
      {{false, false}, 1024, "lacks CAP_NET_BIND_SERVICE and CAP_NET_RAW"},
      {{true, false}, 1024, "lacks CAP_NET_RAW"},
      {{false, true}, 1024, "lacks CAP_NET_BIND_SERVICE"},
      // Low ports open to all: only the device binding is missing.
      {{false, false}, 0, "lacks CAP_NET_RAW"},
  };
  for (const Case& c : cases) {
    const std::string text = DhcpRightsText(c.held, c.port_start);
    EXPECT_TRUE(text.ends_with(c.lacks)) << text;
  }
}

// The agent's connection and the client port, scripted.
class FakeIo final : public HelperIo {
 public:
  std::deque<std::vector<uint8_t>> from_agent;  // an empty one: the agent closed
  std::deque<std::vector<uint8_t>> on_port;
  std::vector<std::vector<uint8_t>> to_agent;
  std::vector<std::vector<uint8_t>> broadcasts;
  int64_t now = 0;

  // Time moves forward by the whole timeout only when nothing is ready, as a real wait would.
  void Wait(int timeout_ms, bool* agent_ready, bool* port_ready) override {
    *agent_ready = !from_agent.empty();
    *port_ready = !on_port.empty();
    if (!*agent_ready && !*port_ready) now += timeout_ms;
  }
  // An empty queued message reads as 0 bytes, which the loop takes as the agent closing.
  long ReadAgent(std::span<uint8_t> buffer) override {
    std::vector<uint8_t> m = std::move(from_agent.front());
    from_agent.pop_front();
    std::copy(m.begin(), m.end(), buffer.begin());
    return static_cast<long>(m.size());
  }
  void SendAgent(std::span<const uint8_t> message) override {
    to_agent.emplace_back(message.begin(), message.end());
  }
  long Broadcast(std::span<const uint8_t> datagram, int*) override {
    broadcasts.emplace_back(datagram.begin(), datagram.end());
    return static_cast<long>(datagram.size());
  }
  // Copies at most the buffer's size, as a datagram read cuts an oversized packet.
  long ReadPort(std::span<uint8_t> buffer) override {
    std::vector<uint8_t> m = std::move(on_port.front());
    on_port.pop_front();
    const size_t n = std::min(m.size(), buffer.size());
    std::copy(m.begin(), m.begin() + static_cast<long>(n), buffer.begin());
    return static_cast<long>(n);
  }
  int64_t NowMs() override { return now; }
};

TEST(HelperLoop, SendsItsOwnDiscoverAtMostTenTimesAndHandsOnWhatArrives) {
  const std::vector<uint8_t> discover(244, 1);
  FakeIo io;
  // The agent asks three more times than allowed. Each request is the single byte kBroadcast.
  for (int i = 0; i < kMaxBroadcasts + 3; ++i) io.from_agent.push_back({kBroadcast});
  io.on_port.push_back(std::vector<uint8_t>(3000, 9));
  io.from_agent.push_back({});
  // The closing empty message ends the loop with 0.
  EXPECT_EQ(ServeAgent(discover, io), 0);
  ASSERT_EQ(io.broadcasts.size(), static_cast<size_t>(kMaxBroadcasts));
  for (const auto& b : io.broadcasts) EXPECT_EQ(b, discover);
  std::vector<int32_t> results;
  size_t datagrams = 0;
  for (const auto& m : io.to_agent) {
    auto f = ReadFrame(m);
    ASSERT_TRUE(f);
    if (f->type == FrameType::kSent) results.push_back(f->sent);
    if (f->type == FrameType::kDatagram) {
      ++datagrams;
      EXPECT_EQ(f->datagram.size(), kMaxDatagram);
    }
  }
  std::vector<int32_t> want(kMaxBroadcasts, 244);
  // Requests past kMaxBroadcasts are answered with -EPERM sent frames and are not broadcast.
  want.insert(want.end(), 3, -EPERM);
  EXPECT_EQ(results, want);
  // The 3000-byte packet reaches the agent as one frame cut to kMaxDatagram.
  EXPECT_EQ(datagrams, 1u);
}

TEST(HelperLoop, EndsWhenTheAgentLeavesAsksForAnythingElseOrItsTimeIsUp) {
  const std::vector<uint8_t> discover(244, 1);
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> from_agent;
    int code;
    int64_t after_ms;
  } cases[] = {
      {"the agent closed its side", {{}}, 0, 0},
      {"another command", {{'X'}}, 2, 0},
      {"a broadcast with bytes of its own", {{kBroadcast, 1, 2}}, 2, 0},
      {"nothing for its whole life", {}, 0, int64_t{kMaxLifetimeSeconds} * 1000},
  };
  for (const auto& c : cases) {
    FakeIo io;
    io.from_agent.assign(c.from_agent.begin(), c.from_agent.end());
    EXPECT_EQ(ServeAgent(discover, io), c.code) << c.name;
    EXPECT_EQ(io.now, c.after_ms) << c.name;
    // None of these endings broadcasts anything.
    EXPECT_TRUE(io.broadcasts.empty()) << c.name;
  }
}

// The program itself, started as the agent starts it.
const std::string kHelper = std::string(OMBREL_BINARY_DIR) + "/src/shell/ombrel-dhcp-helper";

std::optional<Frame> FirstFrame(platform::HelperProcess& helper, std::vector<uint8_t>* buffer) {
  buffer->assign(kMaxFrame, 0);
  // Waits up to 10000 ms for one message; a timeout or a closed channel gives nullopt.
  const long n = helper.Receive(*buffer, 10000);
  if (n <= 0) return std::nullopt;
  buffer->resize(static_cast<size_t>(n));
  return ReadFrame(*buffer);
}

TEST(HelperProgram, RefusesBadArgumentsAndAMissingInterfaceAndSaysWhy) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {Args("eth0 reboot", "00000001", "1+3"), 2,
       "DHCP: the DHCP helper refused: not an interface name"},
      {Args("nosuch0", "00000001", "1+3"), 1, "DHCP: there is no network interface nosuch0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::HelperProcess helper;
    int error = 0;
    ASSERT_TRUE(helper.Start(argv, &error)) << error;
    std::vector<uint8_t> buffer;
    const std::optional<Frame> f = FirstFrame(helper, &buffer);
    ASSERT_TRUE(f) << c.says;
    EXPECT_EQ(f->type, FrameType::kFailed);
    EXPECT_EQ(f->text, c.says);
    // After its one frame the helper ends, so a further Receive gives -1.
    EXPECT_EQ(helper.Receive(buffer, 10000), -1) << "it ends after saying why";
    EXPECT_EQ(helper.Stop(5000), c.code) << c.says;
  }
}

TEST(HelperProgram, RunsOnlyWhenTheAgentStartsIt) {
  std::string output;
  // Started without the agent's channel, the helper exits with 2, and the reason it prints reaches
  // `output`.
  EXPECT_EQ(platform::RunProgram({kHelper, "--iface", "lo", "--xid", "00000001", "--options", ""},
                                 &output),
            2);
  EXPECT_NE(output.find("only the Ombrel agent starts this program"), std::string::npos) << output;
}

TEST(HelperProgram, AProgramThatCannotRunEndsWithoutAWord) {
  platform::HelperProcess helper;
  int error = 0;
  // Start succeeds even for a missing program. The child then sends nothing and exits with 127.
  ASSERT_TRUE(helper.Start({"/nonexistent/ombrel-dhcp-helper"}, &error));
  std::array<uint8_t, 16> buffer{};
  EXPECT_EQ(helper.Receive(buffer, 10000), -1);
  EXPECT_EQ(helper.Stop(5000), 127);
}

}  // namespace
}  // namespace ombrel::dhcp_helper
