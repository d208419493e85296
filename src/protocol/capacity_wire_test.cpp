#include "protocol/capacity_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ombrel::protocol::capacity {
namespace {

Token SomeToken() {
  Token t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
  return t;
}

Cookie SomeCookie() {
  return {9, 8, 7, 6, 5, 4, 3, 2};
}

UpstreamKey SomeKey() {
  return {1, 2, 3, 4, 5, 6, 7, 8};
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// Each request and answer: its encoding, its exact size, and whether the
// parser takes it back. Every shorter prefix must be refused, never read
// past its end.
struct Case {
  std::string name;
  std::vector<uint8_t> encoded;
  size_t size;
  std::function<bool(std::span<const uint8_t>)> parses_back;
};

std::vector<Case> Cases() {
  const StreamId id{0x11223344, 0x55667788};
  BeginDownstream bd{id, SomeToken(), 1000, 2500, 70000};
  BeginUpstream bu{id, SomeToken(), 300, 9, true, 1234};
  RequestUpstreamResult rr{id, SomeToken(), SomeKey(), 7};
  ServerInfo si{id, SomeToken(), 0x0102030405060708ull, 12'500'000, 20000};
  UpstreamDataHead ud{id, SomeToken(), SomeKey(), 0xDEADBEEF};
  std::vector<uint8_t> upstream(kUpstreamDataHeader);
  EncodeUpstreamData(ud, upstream);
  return {
      {"BeginDownstream", Bytes(Encode(bd)), kBeginDownstreamSize,
       [=](auto d) { return ParseBeginDownstream(d) == bd; }},
      {"BeginUpstream", Bytes(Encode(bu)), kBeginUpstreamSize,
       [=](auto d) { return ParseBeginUpstream(d) == bu; }},
      {"RequestUpstreamResult", Bytes(Encode(rr)), kRequestUpstreamResultSize,
       [=](auto d) { return ParseRequestUpstreamResult(d) == rr; }},
      {"ServerInfo", Bytes(Encode(si)), kServerInfoSize,
       [=](auto d) { return ParseServerInfo(d) == si; }},
      {"UpstreamData", upstream, kUpstreamDataHeader,
       [=](auto d) { return ParseUpstreamData(d) == ud; }},
      {"ServerError", Bytes(EncodeServerError(id, 42)), kServerErrorSize,
       [](auto d) { return ParseServerError(d) == 42u; }},
      {"BeginUpstreamAck", Bytes(EncodeBeginUpstreamAck(id, SomeKey())), kBeginUpstreamAckSize,
       [](auto d) { return ParseBeginUpstreamAck(d) == SomeKey(); }},
      {"ServerInfoRequest with cookie", Bytes(EncodeServerInfoRequest(id, SomeCookie())),
       kServerInfoRequestCookieSize,
       [](auto d) { return ParseServerInfoRequestCookie(d) == SomeCookie(); }},
      {"ReturnCookie", Bytes(EncodeReturnCookie(id, SomeCookie())), kReturnCookieSize,
       [](auto d) { return ParseReturnCookie(d) == SomeCookie(); }},
      {"ServerInfoRequest", Bytes(EncodeServerInfoRequest(id)), kServerInfoRequestSize,
       [=](auto d) {
         auto h = ParseHeader(d);
         return h && h->type == kServerInfoRequest && h->id == id;
       }},
  };
}

TEST(CapacityWire, EveryDatagramParsesBackAndNoPrefixDoes) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.encoded.size(), c.size);
    EXPECT_TRUE(c.parses_back(c.encoded));
    for (size_t n = 0; n < c.size; ++n) {
      // A copy of exactly n bytes, so a read past the end is a sanitizer fault.
      const std::vector<uint8_t> prefix(c.encoded.begin(), c.encoded.begin() + n);
      EXPECT_FALSE(c.parses_back(prefix)) << "length " << n;
    }
    // Trailing bytes are allowed and ignored.
    std::vector<uint8_t> longer = c.encoded;
    longer.resize(longer.size() + 5, 0xEE);
    EXPECT_TRUE(c.parses_back(longer));
  }
}

TEST(CapacityWire, FieldsSitAtTheirOffsets) {
  const StreamId id{1, 2};
  const auto bd = Encode(BeginDownstream{id, SomeToken(), 300, 0x01020304, 0x00012345});
  // 16-bit rate saturates, 32-bit rate carries the truth.
  EXPECT_EQ(bd[34], 0xFF);
  EXPECT_EQ(bd[35], 0xFF);
  EXPECT_EQ(bd[36], 0x01);
  EXPECT_EQ(bd[39], 0x04);
  EXPECT_EQ(bd[42], 0x23);
  const auto small = Encode(BeginUpstream{id, SomeToken(), 300, 9, false, 1000});
  EXPECT_EQ(small[34], 0x03);
  EXPECT_EQ(small[35], 0xE8);
  EXPECT_EQ(small[40], 0);
  const auto info = Encode(ServerInfo{id, {}, 0x0000000100000002ull, 5, 6});
  EXPECT_EQ(info[33], 1);  // high word first
  EXPECT_EQ(info[37], 2);
}

TEST(CapacityWire, UpstreamDataIsCutAtThePacketSizeAndPaddedWithZeros) {
  const UpstreamDataHead head{{1, 2}, SomeToken(), SomeKey(), 5};
  std::vector<uint8_t> full(100, 0xCC);
  EncodeUpstreamData(head, full);
  EXPECT_EQ(ParseUpstreamData(full), head);
  for (size_t i = kUpstreamDataHeader; i < full.size(); ++i) ASSERT_EQ(full[i], 0) << i;
  SetUpstreamSequence(full, 77);
  EXPECT_EQ(ParseUpstreamData(full)->sequence, 77u);

  std::vector<uint8_t> cut(40, 0xCC);
  EncodeUpstreamData(head, cut);
  SetUpstreamSequence(cut, 9);  // no room: nothing is written past the end
  EXPECT_FALSE(ParseUpstreamData(cut));

  full[38] ^= 1;  // not the marker
  EXPECT_FALSE(ParseUpstreamData(full));
}

TEST(CapacityWire, PacketSizeIsKeptWhereTheSequenceNumberFits) {
  const struct {
    int64_t asked;
    uint32_t used;
  } cases[] = {{0, 300},     {-5, 300},    {1, 46},      {45, 46},         {46, 46},
               {1000, 1000}, {1472, 1472}, {1473, 1472}, {1LL << 40, 1472}};
  for (const auto& c : cases) EXPECT_EQ(ClampPacketSize(c.asked), c.used) << c.asked;
}

// A result page split at every byte: the totals need the whole fixed part,
// and only entries that lie wholly inside the datagram are read.
TEST(CapacityWire, ResultPageSplitAtEveryByte) {
  const UpstreamResultPage page{{3, 4}, 0x100000002ull, 0x300000004ull, -20, 2, 3, 10};
  const std::vector<ResultEntry> entries = {{1, 100}, {2, 200}, {3, 300}};
  const std::vector<uint8_t> whole = Encode(page, entries);
  ASSERT_EQ(whole.size(), kResultPageHeader + 3 * kResultEntrySize);
  for (size_t n = 0; n <= whole.size(); ++n) {
    const std::vector<uint8_t> d(whole.begin(), whole.begin() + n);
    const auto parsed = ParseUpstreamResultPage(d);
    if (n < kResultPageHeader) {
      EXPECT_FALSE(parsed) << n;
      continue;
    }
    ASSERT_TRUE(parsed) << n;
    EXPECT_EQ(*parsed, page);
    std::vector<std::pair<uint64_t, ResultEntry>> got;
    ForEachResultEntry(d, *parsed, [&](uint64_t slot, ResultEntry e) { got.push_back({slot, e}); });
    const size_t whole_entries = (n - kResultPageHeader) / kResultEntrySize;
    ASSERT_EQ(got.size(), whole_entries) << n;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, 10 + i);
      EXPECT_EQ(got[i].second, entries[i]);
    }
  }
}

TEST(CapacityWire, ResultPageCountsNeverReachPastTheDatagramOrWrap) {
  UpstreamResultPage page{{3, 4}, 1, 1, 0, 1, 0, 0xFFFFFFFF};
  std::vector<uint8_t> d = Encode(page, std::vector<ResultEntry>{{1, 1}, {2, 2}});
  // Announce far more entries than were sent.
  d[30] = d[31] = d[32] = d[33] = 0xFF;
  const auto parsed = ParseUpstreamResultPage(d);
  ASSERT_TRUE(parsed);
  std::vector<uint64_t> slots;
  EXPECT_EQ(
      ForEachResultEntry(d, *parsed, [&](uint64_t slot, ResultEntry) { slots.push_back(slot); }),
      2u);
  // The first index near the top of 32 bits does not wrap to slot 0.
  EXPECT_EQ(slots, (std::vector<uint64_t>{0xFFFFFFFFull, 0x100000000ull}));
  // And fewer announced than sent: only the announced are read.
  d[30] = d[31] = d[32] = 0;
  d[33] = 1;
  EXPECT_EQ(ForEachResultEntry(d, *ParseUpstreamResultPage(d), [](uint64_t, ResultEntry) {}), 1u);
}

TEST(CapacityWire, AParserRefusesAnotherType) {
  const auto info = Encode(ServerInfo{{1, 2}, {}, 1, 2, 3});
  EXPECT_FALSE(ParseBeginDownstream(info));
  EXPECT_FALSE(ParseServerError(info));
  EXPECT_FALSE(ParseUpstreamResultPage(info));
  EXPECT_FALSE(ParseBeginUpstreamAck(info));
  EXPECT_FALSE(ParseDownstreamData(info));
}

}  // namespace
}  // namespace ombrel::protocol::capacity
