#include "protocol/dhcp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace ombrel::protocol::dhcp {
namespace {

constexpr HardwareAddress kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kXid = 0x12345678;

TEST(DhcpOptionCodes, EveryDigitRunIsOneCode) {
  struct Case {
    const char* text;
    std::vector<int32_t> codes;
    const char* requested;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"none", {}, ""},
      {"1+3+6", {1, 3, 6}, "1+3+6"},
      {"3,6,300", {3, 6, 300}, "3,6,300"},
      {"  opts: 1 15;51", {1, 15, 51}, "1 15;51"},
      {"007", {7}, "007"},
      // 2^32 + 44 wraps to 44: the low byte is what the packet carries.
      {"4294967340", {44}, "4294967340"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOptionCodes(c.text), c.codes) << c.text;
    EXPECT_EQ(RequestedOptionText(c.text), c.requested) << c.text;
  }
}

TEST(DhcpOptionCodes, StopsAtTheLimitAndSaysSo) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::to_string(i % 256) + "+";
  bool more = false;
  EXPECT_EQ(ParseOptionCodes(text, kMaxRequestedCodes, &more).size(), kMaxRequestedCodes);
  EXPECT_TRUE(more);
  EXPECT_EQ(ParseOptionCodes("1+2", kMaxRequestedCodes, &more).size(), 2u);
  EXPECT_FALSE(more);
}

TEST(DhcpDiscover, Bytes) {
  struct Case {
    std::vector<int32_t> codes;
    std::vector<uint8_t> options;  // from offset 240 to the end
  };
  const Case cases[] = {
      {{}, {53, 1, 1, 255}},
      {{3, 6, 300}, {53, 1, 1, 55, 3, 3, 6, 44, 255}},
      {{1}, {53, 1, 1, 55, 1, 1, 255}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> p = BuildDiscover(kXid, kMac, c.codes);
    ASSERT_EQ(p.size(), kOptionsOffset + c.options.size());
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + kOptionsOffset, p.end()), c.options);
    const std::vector<uint8_t> head = {1, 1, 6, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0x80, 0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 12), head);
    for (size_t i = 12; i < kChaddrOffset; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 28, p.begin() + 34),
              std::vector<uint8_t>(kMac.begin(), kMac.end()));
    for (size_t i = 34; i < kCookieOffset; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 236, p.begin() + 240),
              std::vector<uint8_t>(kMagicCookie.begin(), kMagicCookie.end()));
  }
  EXPECT_EQ(BuildDiscover(kXid, kMac, {}).size(), 244u);
}

TEST(DhcpDiscover, ParameterListNeverOutgrowsItsLengthByte) {
  const std::vector<int32_t> codes(400, 7);
  const std::vector<uint8_t> p = BuildDiscover(kXid, kMac, codes);
  EXPECT_EQ(p[244], 255);
  EXPECT_EQ(p.size(), 246 + kMaxRequestedCodes);
  EXPECT_EQ(p.back(), kOptionEnd);
}

// An answer: the fixed header with yiaddr 10.0.0.7 and the transaction id,
// the cookie, then the given option bytes.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& options, uint32_t xid = kXid) {
  std::vector<uint8_t> a(kOptionsOffset, 0);
  a[0] = 2;
  for (size_t i = 0; i < 4; ++i) a[kXidOffset + i] = static_cast<uint8_t>(xid >> (8 * i));
  a[16] = 10;
  a[19] = 7;
  for (size_t i = 0; i < 4; ++i) a[kCookieOffset + i] = kMagicCookie[i];
  a.insert(a.end(), options.begin(), options.end());
  return a;
}

TEST(DhcpOffer, OptionWalk) {
  using V = OfferReading::Verdict;
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    V verdict;
    std::string text;
  };
  const Case cases[] = {
      {"offer", {53, 1, 2, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1, 255}, V::kOffer, "53+1+3"},
      {"pads are skipped and not counted",
       {0, 0, 53, 1, 2, 0, 6, 4, 1, 1, 1, 1, 255},
       V::kOffer,
       "53+6"},
      {"nothing after the end option is read", {53, 1, 2, 255, 3, 200}, V::kOffer, "53"},
      {"pads after the end option", {53, 1, 2, 255, 0, 0, 0, 0}, V::kOffer, "53"},
      {"no end option: the datagram ends the walk",
       {53, 1, 2, 51, 4, 0, 0, 1, 0},
       V::kOffer,
       "53+51"},
      {"zero-length option", {53, 1, 2, 80, 0, 255}, V::kOffer, "53+80"},
      {"ack is no offer", {53, 1, 5, 255}, V::kNotAnOffer, "53"},
      {"the first message type decides", {53, 1, 5, 53, 1, 2, 255}, V::kNotAnOffer, "53+53"},
      {"message type without a value", {53, 0, 1, 0, 255}, V::kNotAnOffer, "53+1"},
      {"no message type", {1, 4, 255, 255, 255, 0, 255}, V::kNotAnOffer, "1"},
      {"option runs past the end", {53, 1, 2, 6, 9, 1, 2, 3}, V::kMalformed, ""},
      {"length byte missing", {53, 1, 2, 6}, V::kMalformed, ""},
      {"type option runs past the end", {53, 200, 2}, V::kMalformed, ""},
      {"too short for a message type", {53, 1}, V::kTooShort, ""},
  };
  for (const Case& c : cases) {
    const OfferReading r = ReadOffer(Answer(c.options));
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.received_text, c.text) << c.name;
    EXPECT_EQ(r.options.size(),
              c.text.empty()
                  ? 0u
                  : static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '+') + 1))
        << c.name;
    if (c.verdict == V::kOffer) {
      EXPECT_EQ(r.offered_address, 0x0A000007u) << c.name;
    }
  }
}

TEST(DhcpOffer, OptionLengthsAreReported) {
  const OfferReading r = ReadOffer(Answer({53, 1, 2, 6, 8, 1, 1, 1, 1, 2, 2, 2, 2, 255}));
  ASSERT_EQ(r.options.size(), 2u);
  EXPECT_EQ(r.options[1].code, 6);
  EXPECT_EQ(r.options[1].length, 8);
}

TEST(DhcpOffer, CookieAndTransaction) {
  std::vector<uint8_t> bad = Answer({53, 1, 2, 255});
  bad[kCookieOffset + 3] = 0;
  EXPECT_EQ(ReadOffer(bad).verdict, OfferReading::Verdict::kBadCookie);

  const std::vector<uint8_t> good = Answer({53, 1, 2, 255});
  EXPECT_TRUE(AnswerMatches(good, kXid));
  EXPECT_FALSE(AnswerMatches(good, kXid + 1));
  EXPECT_FALSE(AnswerMatches(Answer({53, 1, 2, 255}, 0x78563412), kXid));
  EXPECT_FALSE(AnswerMatches(std::span(good).first(kFixedLength - 1), kXid));
  EXPECT_TRUE(AnswerMatches(std::span(good).first(kFixedLength), kXid));
}

TEST(DhcpOffer, OfferWithoutAddress) {
  std::vector<uint8_t> a = Answer({53, 1, 2, 255});
  a[16] = a[19] = 0;
  const OfferReading r = ReadOffer(a);
  EXPECT_EQ(r.verdict, OfferReading::Verdict::kOffer);
  EXPECT_EQ(r.offered_address, 0u);
}

}  // namespace
}  // namespace ombrel::protocol::dhcp
