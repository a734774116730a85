/*
 * Checks the compact writer against literal bytes and, for varints, against the reader as well.
 * The first test writes numbers that include the edges where a varint grows, then reads them back;
 * the second writes several values in a row to show that nothing separates them.
 */
#include "codec/compact_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "codec/compact_reader.hpp"

namespace compact_writer_test {

namespace {

using vornek::codec::CompactReader;
using vornek::codec::CompactWriter;
using Bytes = std::vector<std::uint8_t>;

TEST(CompactWriter, VarintsAreShortestAndReadBack) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // 300 is binary 10 0101100: the low seven bits, 0x2c, with the continuation bit set give 0xac,
  // and the bits left over give 0x02.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {std::numeric_limits<std::uint32_t>::max(), {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CompactWriter w;
    w.varint(c.value);
    EXPECT_EQ(w.view(), c.bytes);
    CompactReader r(w.view());
    EXPECT_EQ(r.varint64().value(), c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(CompactWriter, FieldsFollowEachOtherUntagged) {
  auto id = vornek::common::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
  CompactWriter w;
  w.string("ab");
  w.boolean(true);
  w.option(std::optional<std::uint64_t>(),
           [](CompactWriter& out, std::uint64_t v) { out.varint(v); });
  w.option(std::optional<std::uint64_t>(5),
           [](CompactWriter& out, std::uint64_t v) { out.varint(v); });
  w.uuid(id);
  // The lone 0x00 is the empty option, 0x01 0x05 is the option holding 5, and 0x10 is the length
  // 16 ahead of the UUID's bytes.
  Bytes expected = {0x02, 'a', 'b', 0x01, 0x00, 0x01, 0x05, 0x10};
  expected.insert(expected.end(), id.bytes().begin(), id.bytes().end());
  EXPECT_EQ(std::move(w).take(), expected);
}

}  // namespace

}  // namespace compact_writer_test
