#include "engine/core/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/random_buffer.h"

namespace ombrel::engine {
namespace {

std::vector<uint8_t> Bytes(const DataOutputStream& s) {
  return std::vector<uint8_t>(s.data(), s.data() + s.size());
}

TEST(DataOutputStreamTest, WritesBigEndianAndReadsBack) {
  DataOutputStream out(0);
  EXPECT_EQ(out.capacity(), 1024u);
  out.WriteU8(0x12);
  out.WriteU16(0x3456);
  out.WriteU32(0x789ABCDE);
  out.WriteU64(0x0102030405060708ull);
  out.WriteText("ok");
  EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 1, 2, 3, 4,
                                              5, 6, 7, 8, 'o', 'k'}));

  ByteReader in(out.data(), out.size());
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  char text[2];
  EXPECT_EQ(in.ReadU8(&u8), 1);
  EXPECT_EQ(in.ReadU16(&u16), 1);
  EXPECT_EQ(in.ReadU32(&u32), 1);
  EXPECT_EQ(in.ReadU64(&u64), 1);
  EXPECT_EQ(in.ReadBytes(text, 2), 1);
  EXPECT_EQ(u8, 0x12);
  EXPECT_EQ(u16, 0x3456);
  EXPECT_EQ(u32, 0x789ABCDEu);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(std::string(text, 2), "ok");
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(in.ReadU8(&u8), 0);
}

TEST(DataOutputStreamTest, StopsSilentlyAtCapacity) {
  DataOutputStream out(6);
  EXPECT_TRUE(out.WriteU32(0x01020304));
  EXPECT_FALSE(out.WriteU32(0x05060708));
  EXPECT_FALSE(out.WriteText("more"));
  EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ByteReaderTest, ReadPastTheEndFailsWithPartValue) {
  const uint8_t data[] = {0x12, 0x34, 0x56};
  struct Case {
    int width;
    uint64_t partial;
  } cases[] = {{4, 0x123456}, {8, 0x123456}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ByteReader in(data, sizeof(data));
    uint64_t value = 0;
    if (c.width == 4) {
      uint32_t v = 0;
      EXPECT_EQ(in.ReadU32(&v), 0);
      value = v;
    } else {
      EXPECT_EQ(in.ReadU64(&value), 0);
    }
    EXPECT_EQ(value, c.partial);
  }
  ByteReader in(data, sizeof(data));
  uint8_t out[4];
  EXPECT_EQ(in.ReadBytes(out, 4), 0);
  ByteReader skip(data, sizeof(data));
  EXPECT_EQ(skip.Skip(2), 1);
  EXPECT_EQ(skip.Skip(2), 0);
  EXPECT_EQ(skip.remaining(), 0u);
}

TEST(RandomBufferTest, MadeOnceEvenWhenFirstAskedConcurrently) {
  std::vector<const uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = GetRandomBuffer(65535); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const uint8_t*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(GetRandomBuffer(100), seen[0]);
}

TEST(RandomBufferTest, GrowingKeepsTheOldBlockReadable) {
  const uint8_t* small = GetRandomBuffer(1000);
  size_t old_size = GetRandomBufferSize();
  std::vector<uint8_t> copy(small, small + 1000);
  const uint8_t* big = GetRandomBuffer(old_size + 4096);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(GetRandomBufferSize(), old_size + 4096);
  // A sender still holding the old block reads the same bytes.
  EXPECT_EQ(std::vector<uint8_t>(small, small + 1000), copy);
}

TEST(RandomBufferTest, PayloadNeverHoldsTheCommandByte) {
  const uint8_t* block = GetRandomBuffer(65535);
  ASSERT_NE(block, nullptr);
  const size_t size = GetRandomBufferSize();
  EXPECT_EQ(std::count(block, block + size, static_cast<uint8_t>('*')), 0);
  // Still varied: most byte values appear.
  EXPECT_GT(std::set<uint8_t>(block, block + size).size(), 250u);
}

TEST(RandomBufferTest, OffsetRotatesWithinTheBlock) {
  NextRandomOffset(65535, 65535);  // a full block always restarts at 0
  std::vector<size_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(NextRandomOffset(30000, 65535));
  EXPECT_EQ(got, (std::vector<size_t>{0, 30000, 0, 30000, 0}));
  EXPECT_EQ(NextRandomOffset(65535, 65535), 0u);
}

}  // namespace
}  // namespace ombrel::engine
