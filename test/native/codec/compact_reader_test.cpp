#include "codec/compact_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace compact_reader_test {

namespace {

using vornek::codec::CompactError;
using vornek::codec::CompactReader;
using Fault = CompactError::Kind;

struct VarintCase {
  const char* label;
  std::vector<std::uint8_t> bytes;
  int bits;                            //!< 32 or 64
  std::optional<std::uint64_t> value;  //!< none: fails
  Fault fault = Fault::UnexpectedEnd;  //!< when it fails
};

TEST(CompactReader, Varints) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  const VarintCase cases[] = {
      {"zero", {0x00}, 32, 0},
      {"one byte", {0x7f}, 32, 127},
      {"two bytes, low group first", {0x96, 0x01}, 32, 150},
      {"u32 maximum", {0xff, 0xff, 0xff, 0xff, 0x0f}, 32, u32_max},
      {"u32 fifth byte 16", {0xff, 0xff, 0xff, 0xff, 0x10}, 32, {}, Fault::BadVarint},
      {"u32 fifth byte continued", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, {}, Fault::BadVarint},
      {"u32 zero in five bytes", {0x80, 0x80, 0x80, 0x80, 0x00}, 32, 0},
      {"u64 maximum", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 64, u64_max},
      {"u64 tenth byte 2",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       64,
       {},
       Fault::BadVarint},
      {"u64 beyond 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, 64, std::uint64_t{1} << 32},
      {"empty input", {}, 32, {}},
      {"cut after a continued byte", {0x80}, 64, {}},
      {"cut inside the u32 limit", {0xff, 0xff, 0xff, 0xff}, 32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CompactReader r(c.bytes);
    vornek::codec::CompactRead<std::uint64_t> value;
    if (c.bits == 32) {
      auto narrow = r.varint32();
      if (narrow)
        value = *narrow;
      else
        value = std::unexpected(narrow.error());
    } else {
      value = r.varint64();
    }
    if (c.value) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, *c.value);
      EXPECT_EQ(r.position(), c.bytes.size());
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().kind(), c.fault);
    }
  }
}

TEST(CompactReader, FloatIsLittleEndian) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x00, 0xc0, 0xbf, 0x00, 0x00, 0x80};
  CompactReader r(bytes);
  EXPECT_EQ(r.f32(), -1.5f);
  auto cut = r.f32();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Fault::UnexpectedEnd);
}

TEST(CompactReader, ReserveAheadIsBoundedByBytesLeftAndOneMebibyte) {
  const std::vector<std::uint8_t> bytes(3'000'000, 0);
  struct Row {
    const char* label;
    std::size_t left;
    std::uint64_t count;
    std::size_t element_size;
    std::size_t reserved;
  };
  const Row rows[] = {
      {"a count within both", 100, 10, 32, 10},
      {"a count of all bytes left", 100, 100, 32, 100},
      {"a count beyond the bytes left", 100, 101, 1, 0},
      {"a count far beyond them", 100, std::numeric_limits<std::uint64_t>::max(), 1, 0},
      {"1 MiB of 32-byte elements", 3'000'000, 2'000'000, 32, 32'768},
      {"1 MiB of 1-byte elements", 3'000'000, 2'000'000, 1, 1'048'576},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CompactReader r(bytes, bytes.size() - row.left);
    EXPECT_EQ(r.reserve_ahead(row.count, row.element_size), row.reserved);
  }
}

}  // namespace

}  // namespace compact_reader_test
