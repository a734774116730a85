/*
 * Checks how the compact byte form of an assignment, and the offer frame around it, is read. Input
 * bytes are spelled out as hex and expected values are built by hand, so no encoder takes part and
 * a shared mistake cannot hide. full_with puts the full record together from kFull with at most
 * one named piece swapped, and full_record states the same content as values, so the two must
 * change together. A successful read gives a value and the position just after it, a failed one a
 * fault kind and a message.
 */
#include "controlplane/assignment.hpp"
#include "../hex_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace assignment_test {

namespace {

using vornek::codec::CompactError;
using vornek::common::Uuid;
using namespace vornek::controlplane;

using Bytes = std::vector<std::uint8_t>;
using Fault = CompactError::Kind;

using vornek::testing::hex;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The copy is bounded only by its source, so the digits must not give more bytes than a Uuid
// holds. Fewer would leave zeros at the end.
Uuid uuid_of(std::string_view hex_digits) {
  Uuid::Bytes bytes{};
  const Bytes raw = hex(hex_digits);
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return Uuid(bytes);
}

constexpr std::string_view kRunId = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kParentId = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// The record with every option present and two tolerations, one named piece per field (or per
// option tag), so that a row can replace one piece.
struct Piece {
  const char* name;
  std::string_view bytes;
};
// The order is the order on the wire, and the names must stay unique because full_with swaps each
// piece whose name matches. Numbers are varints with the low seven bits first: 80 40 is 0 + (64 <<
// 7) = 8192. The float is little-endian: 00 00 c0 3f is 0x3fc00000, which is 1.5.
constexpr Piece kFull[] = {
    {"envelope_version", "02"},
    {"run_id", "10 000102030405060708090a0b0c0d0e0f"},
    {"parent_run_id tag", "01"},
    {"parent_run_id", "10 f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
    {"workflow_name", "03 77 c3a9"},  // "wé"
    {"workflow_version tag", "01"},
    {"workflow_version", "07"},
    {"input_json", "02 7b7d"},
    {"deadline_ms tag", "01"},
    {"deadline_ms", "80808080808080808001"},  // 2^63 in the ten bytes a 64-bit varint may take
    {"attempt", "03"},
    {"resource_hint tag", "01"},
    {"vram_mb tag", "01"},
    {"vram_mb", "8040"},  // 8192
    {"cpu_cores tag", "01"},
    {"cpu_cores", "0000c03f"},  // 1.5
    {"expected_seconds tag", "01"},
    {"expected_seconds", "3c"},
    {"priority", "09"},
    {"required", "02 03 677075 00"},  // "gpu", ""
    {"forbidden", "01 01 78"},
    {"preferred", "00"},
    {"tolerations", "02"},
    {"key 1", "03 6b6579"},
    {"value 1 tag", "01"},
    {"value 1", "01 76"},
    {"effect 1", "00"},
    {"key 2", "01 7a"},
    {"value 2 tag", "00"},
    {"effect 2", "01"},
};

// The full record with the piece `name` replaced by `replacement`.
Bytes full_with(std::string_view name = {}, std::string_view replacement = {}) {
  Bytes out;
  // A name that matches no piece changes nothing, which is how the default empty name gives the
  // plain record. A misspelt name would do the same without any error.
  for (const auto& piece : kFull) {
    const Bytes part = hex(piece.name == name ? replacement : piece.bytes);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Assignment full_record() {
  Assignment a;
  a.envelope_version = 2;
  a.run_id = uuid_of(kRunId);
  a.parent_run_id = uuid_of(kParentId);
  a.workflow_name = "w\xc3\xa9";
  a.workflow_version = 7;
  a.input_json = {'{', '}'};
  a.deadline_ms = std::uint64_t{1} << 63;
  a.attempt = 3;
  a.resource_hint = ResourceHintWire{8192, 1.5f, 60};
  a.priority = 9;
  // The three lists follow the wire order: required, forbidden, preferred. The empty string in the
  // first one is a real element, sent as a bare count of 0.
  a.selector = {{"gpu", ""}, {"x"}, {}};
  a.tolerations = {{"key", "v", TolerationEffect::NoSchedule},
                   {"z", std::nullopt, TolerationEffect::PreferNoSchedule}};
  return a;
}

// Absent options are a single 00 tag and empty lists a single 00 count. The sizes add up to 1 + 17
// + 1 + 2 + 1 + 3 + 1 + 1 + 1 + 1 + 4 = 33, the last four being the selector's lists and the
// tolerations.
const Bytes kMinimal =
    hex("01 10 000102030405060708090a0b0c0d0e0f 00 01 77 00 02 7b7d 00 01 00 05 00 00 00 00");

TEST(Assignment, MinimalRecordReads) {
  ASSERT_EQ(kMinimal.size(), 33u);
  auto read = read_assignment(kMinimal);
  ASSERT_TRUE(read) << read.error().message();
  // Fields not set here keep their defaults, so the comparison also fails if the reader fills in
  // an option that was absent.
  Assignment expected;
  expected.envelope_version = 1;
  expected.run_id = uuid_of(kRunId);
  expected.workflow_name = "w";
  expected.input_json = {'{', '}'};
  expected.attempt = 1;
  expected.priority = 5;
  EXPECT_EQ(read->value, expected);
  EXPECT_EQ(read->end, 33u);
}

TEST(Assignment, FullRecordReads) {
  const Bytes bytes = full_with();
  auto read = read_assignment(bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->value, full_record());
  EXPECT_EQ(read->end, bytes.size());
  EXPECT_EQ(toleration_effect_name(read->value.tolerations[1].effect), "PreferNoSchedule");
}

// One piece of the full record replaced: the fault it gives, or none when the record still reads.
struct Row {
  const char* label;
  const char* piece;
  const char* replacement;
  std::optional<Fault> fault;
};

TEST(Assignment, FaultsOfOnePiece) {
  // Four varint bytes carry 28 bits, so the fifth byte of a 32-bit number may be at most 15; nine
  // carry 63, so the tenth of a 64-bit one may be at most 1. Padding with zero groups is accepted
  // within that length: 83 80 80 80 00 is 3. The input count 30 claims 48 bytes where 47 follow,
  // one too many. Huge counts must end as UnexpectedEnd, not as an attempt to allocate that much.
  const Row rows[] = {
      {"UUID count 15", "run_id", "0f 000102030405060708090a0b0c0d0e0f", Fault::BadUuidLength},
      {"UUID count 17", "run_id", "11 000102030405060708090a0b0c0d0e0f", Fault::BadUuidLength},
      {"parent UUID count 0", "parent_run_id", "00", Fault::BadUuidLength},
      {"option tag 2: parent_run_id", "parent_run_id tag", "02", Fault::BadOption},
      {"option tag 2: workflow_version", "workflow_version tag", "02", Fault::BadOption},
      {"option tag 2: deadline_ms", "deadline_ms tag", "02", Fault::BadOption},
      {"option tag 2: resource_hint", "resource_hint tag", "02", Fault::BadOption},
      {"option tag 2: vram_mb", "vram_mb tag", "02", Fault::BadOption},
      {"option tag 2: cpu_cores", "cpu_cores tag", "02", Fault::BadOption},
      {"option tag 2: expected_seconds", "expected_seconds tag", "02", Fault::BadOption},
      {"option tag 2: toleration value", "value 1 tag", "02", Fault::BadOption},
      {"option tag 255", "parent_run_id tag", "ff", Fault::BadOption},
      {"attempt in five bytes, last 16", "attempt", "8080808010", Fault::BadVarint},
      {"attempt in five bytes, last 15", "attempt", "808080800f", std::nullopt},
      {"attempt in six bytes", "attempt", "808080808000", Fault::BadVarint},
      {"attempt longer than needed", "attempt", "8380808000", std::nullopt},
      {"deadline in ten bytes, last 2", "deadline_ms", "80808080808080808002", Fault::BadVarint},
      {"deadline in eleven bytes", "deadline_ms", "8080808080808080808000", Fault::BadVarint},
      {"effect 2", "effect 1", "02", Fault::UnknownVariant},
      {"effect index beyond 32 bits", "effect 2", "8080808080", Fault::BadVarint},
      {"workflow name not UTF-8", "workflow_name", "02 c328", Fault::BadUtf8},
      {"workflow name cut inside a character", "workflow_name", "02 77c3", Fault::BadUtf8},
      {"workflow name a surrogate", "workflow_name", "03 eda080", Fault::BadUtf8},
      {"tag not UTF-8", "forbidden", "01 01 ff", Fault::BadUtf8},
      {"workflow name claiming 2^40 bytes", "workflow_name", "808080808020", Fault::UnexpectedEnd},
      {"workflow name claiming 2^64 - 1 bytes", "workflow_name", "ffffffffffffffffff01",
       Fault::UnexpectedEnd},
      {"input claiming more bytes than are left", "input_json", "30", Fault::UnexpectedEnd},
      {"tag list claiming 2^64 - 1 elements", "required", "ffffffffffffffffff01",
       Fault::UnexpectedEnd},
      {"toleration list claiming 2^60 elements", "tolerations", "8080808080808080 10",
       Fault::UnexpectedEnd},
      {"input not JSON nor UTF-8", "input_json", "03 ff7b00", std::nullopt},
      {"empty workflow name", "workflow_name", "00", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Bytes bytes = full_with(row.piece, row.replacement);
    auto read = read_assignment(bytes);
    if (row.fault) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), *row.fault) << read.error().message();
    } else {
      ASSERT_TRUE(read) << read.error().message();
      // A replacement may be longer or shorter than the old piece, so the end is compared with the
      // size of the changed record.
      EXPECT_EQ(read->end, bytes.size());
    }
  }
}

TEST(Assignment, ReadValuesOfReplacedPieces) {
  auto attempt = read_assignment(full_with("attempt", "808080800f"));
  ASSERT_TRUE(attempt);
  // The fifth byte lands at bit 28: 0x0f << 28 is 0xf0000000, so the top four bits are kept.
  EXPECT_EQ(attempt->value.attempt, 0xf0000000u);
  auto longer = read_assignment(full_with("attempt", "8380808000"));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->value.attempt, 3u);
  auto input = read_assignment(full_with("input_json", "03 ff7b00"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->value.input_json, (Bytes{0xff, 0x7b, 0x00}));
}

// A cut must be reported as missing bytes wherever it falls, even inside a varint or after the
// first byte of a two-byte character, where a BadVarint or BadUtf8 would mislead.
TEST(Assignment, EveryProperPrefixEndsUnexpectedly) {
  for (const Bytes& whole : {full_with(), kMinimal}) {
    for (std::size_t size = 0; size < whole.size(); ++size) {
      SCOPED_TRACE(size);
      auto read = read_assignment(std::span(whole.data(), size));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), Fault::UnexpectedEnd);
      EXPECT_EQ(read.error().message(), "unexpected end of input");
    }
  }
}

TEST(Assignment, ReadsFromAPositionAndStopsAfterTheRecord) {
  const Bytes bytes = join({hex("aabb"), kMinimal, hex("ccdd")});
  auto read = read_assignment(bytes, 2);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->value.workflow_name, "w");
  // The end counts from the start of the buffer, not from the start position: 2 + 33 = 35, which
  // leaves the trailing cc dd unread.
  EXPECT_EQ(read->end, 35u);
  // A start beyond the buffer must give a fault; subtracting it from the size unchecked would wrap
  // around.
  auto past = read_assignment(bytes, bytes.size() + 5);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), Fault::UnexpectedEnd);
}

TEST(Assignment, OfferFrame) {
  const Bytes record = full_with();
  // 96 01 is 22 + (1 << 7) = 150, the frame's own version, kept apart from the 2 inside the
  // record. The extra 00 at the end must be left unread.
  const Bytes payload = join({hex("9601"), record, hex("00")});
  auto offer = read_offer(payload);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->value.envelope_version, 150u);
  EXPECT_EQ(offer->value.assignment, full_record());
  EXPECT_EQ(offer->end, 2 + record.size());

  // The fifth byte is 0x1f, above the 15 that still fits in 32 bits.
  auto bad_envelope = read_offer(join({hex("ffffffff1f"), record}));
  ASSERT_FALSE(bad_envelope);
  EXPECT_EQ(bad_envelope.error().kind(), Fault::BadVarint);
  // 0x96 has its continuation bit set and nothing follows it.
  auto cut = read_offer(hex("96"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Fault::UnexpectedEnd);
}

}  // namespace

}  // namespace assignment_test
