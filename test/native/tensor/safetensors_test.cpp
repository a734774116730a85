/*
 * Exercises safetensors reading, writing and sharding, along with the 16-bit float conversions
 * beneath them. Well-formed files are produced by the writer and read back by name, so both sides
 * are checked against each other. Malformed ones are assembled byte by byte with `file_of`, put on
 * disk by the fixture and expected to fail with an exact message. Size limits are tested on the
 * header alone, which needs only dtypes and shapes, so tensors of about 2^63 bytes cost no memory.
 * The error texts are compared whole, so rewording one in the library means changing it here too.
 */
#include "tensor/safetensors_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "tensor/dtype.hpp"
#include "tensor/safetensors_set.hpp"
#include "tensor/safetensors_writer.hpp"

namespace safetensors_test {

namespace fs = std::filesystem;
namespace t = vornek::tensor;

// GoogleTest builds a new fixture object for every test, so no two tests share a `dir_` and file
// names may repeat between them.
class Safetensors : public ::testing::Test {
 protected:
  // Creates the file or replaces one of the same name. The stream is a temporary, destroyed at the
  // end of its statement, so the bytes are flushed and the file closed before the path is returned
  // to be opened.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  vornek::testing::TempDir dir_{"vornek-safetensors"};
};

// The file's bytes: the 8-byte little-endian header length, the header, the data.
std::string file_of(std::uint64_t length, const std::string& header, const std::string& data) {
  std::string out;
  // The cast keeps the low 8 bits of each shift, so the least significant byte comes first
  // whatever the host's byte order: a length of 2 gives 02 and then seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
  return out + header + data;
}

// States the header's true length. The three-argument form is for rows whose length field must
// disagree with what follows it.
std::string file_of(const std::string& header, const std::string& data) {
  return file_of(header.size(), header, data);
}

// Linux reports `ru_maxrss` in KiB. It is a high-water mark that does not fall when memory is
// freed, so a buffer allocated, touched and released between two calls still shows in their
// difference.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(SafetensorsDtype, HalfAndBfloatBits) {
  struct Case {
    float value;
    std::uint16_t f16;
    std::uint16_t bf16;
  };
  // Expected bits follow from the spacing of each format. 65520 lies midway between 65504 and
  // 65536, and the tie goes to infinity, 0x7C00, in half; bf16 has the range, so it gives 65536,
  // 0x4780. Near 1 a bf16 step is 2^-7: 1 + 2^-8 is midway between 0x3F80 and 0x3F81 and takes the
  // even 0x3F80, while 1 + 3·2^-8 is midway between 0x3F81 and 0x3F82 and takes 0x3F82.
  const Case cases[] = {
      {1.0f, 0x3C00, 0x3F80},
      {-2.0f, 0xC000, 0xC000},
      {-0.0f, 0x8000, 0x8000},
      {65504.0f, 0x7BFF, 0x4780},
      {65520.0f, 0x7C00, 0x4780},                      // rounds past the largest half
      {std::ldexp(1.0f, -24), 0x0001, 0x3380},         // smallest subnormal half
      {std::ldexp(1.0f, -25), 0x0000, 0x3300},         // halfway to it: ties to even, zero
      {std::ldexp(3.0f, -25), 0x0002, 0x33C0},         // 1.5 subnormal steps: ties to even, 2
      {std::ldexp(1023.0f, -24), 0x03FF, 0x3880},      // largest subnormal
      {1.0f + std::ldexp(1.0f, -11), 0x3C00, 0x3F80},  // tie to even, down
      {1.0f + std::ldexp(3.0f, -11), 0x3C02, 0x3F80},  // tie to even, up
      {1.0f + std::ldexp(1.0f, -8), 0x3C04, 0x3F80},   // bf16 tie to even, down
      {1.0f + std::ldexp(3.0f, -8), 0x3C0C, 0x3F82},   // bf16 tie to even, up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(t::f16_bits_of(c.value), c.f16);
    EXPECT_EQ(t::bf16_bits_of(c.value), c.bf16);
  }
  // A NaN compares unequal even to itself and has many bit patterns, so only its being a NaN is
  // checked after the round trip.
  EXPECT_TRUE(std::isnan(t::float_of_f16_bits(t::f16_bits_of(std::nanf("")))));
  EXPECT_TRUE(std::isnan(t::float_of_bf16_bits(t::bf16_bits_of(std::nanf("")))));
  // Every half but the NaNs survives the trip through f32 and back.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    // The loop counts in 32 bits because a 16-bit counter would wrap from 0xFFFF to 0 and never
    // end.
    const auto h = static_cast<std::uint16_t>(bits);
    // An exponent of all ones with a nonzero fraction is a NaN. The infinities, 0x7C00 and 0xFC00,
    // have a zero fraction and so stay in the check.
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;
    ASSERT_EQ(t::f16_bits_of(t::float_of_f16_bits(h)), h) << bits;
  }
}

TEST_F(Safetensors, WrittenFileReadsBackWithMetadataAndEveryFloatDtype) {
  // Each value is exact in half and in bf16 (1.25 needs only two fraction bits), so the narrower
  // tensors can be compared with `values` for equality, without a tolerance.
  const std::vector<float> values{0.5f, -2.0f, 1.25f, 3.0f, -0.125f, 8.0f};
  const auto f32 = t::float_bytes_as(t::Dtype::F32, values);
  const auto f16 = t::float_bytes_as(t::Dtype::F16, values);
  const auto bf16 = t::float_bytes_as(t::Dtype::BF16, values);
  const std::vector<std::uint8_t> ids{1, 2, 3};
  const std::string path = dir_.file("model.safetensors").string();
  ASSERT_TRUE(t::write_safetensors(path,
                                   {{"layer.weight", t::Dtype::F32, {2, 3}, f32},
                                    {"layer.half", t::Dtype::F16, {3, 2}, f16},
                                    {"layer.brain", t::Dtype::BF16, {6}, bf16},
                                    {"ids", t::Dtype::U8, {3}, ids},
                                    {"empty", t::Dtype::F32, {0, 4}, {}}},
                                   {{"format", "pt"}}));
  auto file = t::SafetensorsFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->metadata().at("format"), "pt");
  // Five tensors and no more: the metadata is not counted as one.
  ASSERT_EQ(file->tensors().size(), 5u);
  for (const char* name : {"layer.weight", "layer.half", "layer.brain"}) {
    SCOPED_TRACE(name);
    const t::SafetensorsEntry* entry = file->find(name);
    // Stops the test here on a missing name, which also makes the later
    // `find("layer.half")->shape` safe to dereference.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->element_count(), 6u);
    auto read = file->floats(*entry);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, values);
  }
  EXPECT_EQ(file->find("layer.half")->shape, (std::vector<std::int64_t>{3, 2}));
  const auto id_bytes = file->bytes(*file->find("ids"));
  EXPECT_EQ(std::vector<std::uint8_t>(id_bytes.begin(), id_bytes.end()), ids);
  // The data starts 8-byte aligned after the padded header.
  std::ifstream in(path, std::ios::binary);
  std::uint64_t length = 0;
  in.read(reinterpret_cast<char*>(&length), 8);
  // The data begins at 8 + length, so it is 8-byte aligned exactly when the length is a multiple
  // of 8. Reading the field straight into an integer relies on a little-endian host.
  EXPECT_EQ(length % 8, 0u);
  // An integer tensor can be had through `bytes` but not through `floats`, which refuses it
  // instead of converting.
  const auto not_float = file->floats(*file->find("ids"));
  ASSERT_FALSE(not_float);
  EXPECT_NE(not_float.error().message().find("tensor 'ids' has dtype U8"), std::string::npos);
}

TEST_F(Safetensors, WriterRefusesBytesThatDoNotFitTheShape) {
  // Two F16 elements take 2 · 2 = 4 bytes, so five is one too many.
  const std::vector<std::uint8_t> five(5);
  const auto bytes = t::safetensors_bytes({{"w", t::Dtype::F16, {2}, five}});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            "safetensors writer: tensor 'w' of dtype F16 and shape [2] needs 4 bytes, given 5");
  // Both records are empty and fit their shapes, which leaves the repeated name as the only ground
  // for refusal.
  const auto twice =
      t::safetensors_bytes({{"w", t::Dtype::U8, {0}, {}}, {"w", t::Dtype::U8, {0}, {}}});
  EXPECT_FALSE(twice);
}

// The header's offsets are 64-bit: a tensor whose byte count, or the end of whose data, does
// not fit is refused rather than written with offsets that wrapped round to the start.
TEST(SafetensorsWriterSizes, SizesPast64BitsAreRefused) {
  const std::vector<std::int64_t> half{std::int64_t{1} << 62, 8};  // 2^65 bytes as F32
  const std::vector<std::int64_t> two63{std::numeric_limits<std::int64_t>::max()};  // 2^63 - 1
  // Two tensors of 2^63 - 1 bytes end at 2^64 - 2. One byte more ends at 2^64 - 1, the largest
  // offset that fits; two more would end at 2^64, which wraps to 0.
  const std::vector<std::int64_t> one{1};
  const std::vector<std::int64_t> two{2};
  // The zero makes the element count 0 although the other two dimensions multiply to 2^65, so an
  // overflow check must not refuse on those alone.
  const std::vector<std::int64_t> empty_huge{0, std::int64_t{1} << 62, 8};
  struct Case {
    const char* label;
    std::vector<t::SafetensorsRecord> records;
    const char* error;  // null: written, and `offsets` is the last tensor's range
    const char* offsets;
  };
  const Case cases[] = {
      {"one tensor past 64 bits",
       {{"w", t::Dtype::F32, half}},
       "safetensors writer: tensor 'w' has more bytes than 64 bits can count",
       nullptr},
      {"the sum past 64 bits",
       {{"a", t::Dtype::U8, two63}, {"b", t::Dtype::U8, two63}, {"c", t::Dtype::U8, two}},
       "safetensors writer: tensor 'c' ends past the 64 bits of data offsets",
       nullptr},
      {"the sum at the last offset",
       {{"a", t::Dtype::U8, two63}, {"b", t::Dtype::U8, two63}, {"c", t::Dtype::U8, one}},
       nullptr,
       "[18446744073709551614,18446744073709551615]"},
      {"an empty tensor of huge dimensions", {{"z", t::Dtype::F32, empty_huge}}, nullptr, "[0,0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto header = t::safetensors_header(c.records);
    if (c.error) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(header) << header.error().message();
    // Skips the 8-byte length field to leave the JSON text.
    const std::string text(header->begin() + 8, header->end());
    // The closing brace ties the match to `data_offsets` being the last field of a tensor's entry.
    EXPECT_NE(text.find(std::string("\"data_offsets\":") + c.offsets + "}"), std::string::npos)
        << text;
  }
}

// Each crafted file fails with a text naming the file (and the tensor, where one is at fault),
// before anything is allocated from the sizes it claims: the peak memory of the process stays
// where it was, although the first rows claim headers of up to 2^63 bytes.
TEST_F(Safetensors, CraftedFilesFailNamingFileAndTensor) {
  // Has no outer braces, so that rows can wrap it alone or splice a second tensor after it. Its
  // range is consistent: 2 · 3 · 4 = 24 bytes.
  const std::string w = R"("w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]})";
  const std::string data24(24, '\0');
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;  // after "safetensors file {path}: "
  };
  // Each row is meant to reach one particular check. A length of 100 << 20 equals the limit and
  // passes it, failing only against the 2 bytes present. The shape [2^62, 8] in F32 is 2^67 bytes,
  // which wraps to 0 in 64 bits and would match its empty range if multiplied unchecked. The
  // three-byte file passes its size because a string built from the literal alone would stop at
  // the first zero byte. The truncated row keeps 8 bytes of length, the header with its two
  // braces, and 10 of the 24 data bytes.
  const Case cases[] = {
      {"header length past 2^63", file_of(std::uint64_t{1} << 63, "{}", ""),
       "header length 9223372036854775808 exceeds the limit of 104857600 bytes"},
      {"header length at the limit, file far shorter", file_of(100u << 20, "{}", ""),
       "header length 104857600 exceeds the 2 bytes after the length"},
      {"file shorter than the length field", std::string("\x02\x00\x00", 3),
       "3 bytes, too short for the header length"},
      {"not JSON", file_of("{\"w\":", ""),
       "tensor 'w' is not valid JSON: EOF while parsing a value at line 1 column 5"},
      {"not JSON before any tensor", file_of("{,", ""),
       "header is not valid JSON: key must be a string at line 1 column 2"},
      {"number beyond a double", file_of(R"({"w":{"data_offsets":[0,1e777]}})", ""),
       "tensor 'w' is not valid JSON: number out of range at line 1 column 29"},
      {"tensor given twice",
       file_of(R"({"w":{"dtype":"U8","shape":[0],"data_offsets":[0,0]},"w":{}})", ""),
       "tensor 'w' is given twice"},
      {"field given twice", file_of(R"({"w":{"dtype":"U8","dtype":"U8"}})", ""),
       "tensor 'w' repeats its field 'dtype'"},
      {"not an object", file_of("[1,2]", ""), "header is not a JSON object"},
      {"unknown dtype", file_of(R"({"w":{"dtype":"F9","shape":[1],"data_offsets":[0,4]}})", "1234"),
       "tensor 'w' has unknown dtype 'F9'"},
      {"dtype and shape larger than the range",
       file_of(R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})", data24),
       "tensor 'w' of dtype F32 and shape [2, 3] does not fill its 20 bytes"},
      {"shape whose byte count overflows",
       file_of(R"({"w":{"dtype":"F32","shape":[4611686018427387904,8],"data_offsets":[0,0]}})", ""),
       "tensor 'w' of dtype F32 and shape [4611686018427387904, 8] does not fill its 0 bytes"},
      {"negative dimension",
       file_of(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "1234"),
       "tensor 'w' has a shape entry that is not a size"},
      {"offsets outside the data", file_of("{" + w + "}", std::string(16, '\0')),
       "tensor 'w' has data_offsets [0, 24] outside the 16 bytes of data"},
      {"offsets reversed",
       file_of(R"({"w":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", "1234"),
       "tensor 'w' has data_offsets that are not a range"},
      {"no offsets", file_of(R"({"w":{"dtype":"U8","shape":[0]}})", ""),
       "tensor 'w' has no data_offsets pair"},
      {"overlapping ranges",
       file_of("{" + w + R"(,"v":{"dtype":"F32","shape":[2],"data_offsets":[16,24]}})", data24),
       "tensor 'v' overlaps tensor 'w' in the data"},
      {"truncated data", file_of("{" + w + "}", data24).substr(0, 8 + w.size() + 2 + 10),
       "tensor 'w' has data_offsets [0, 24] outside the 10 bytes of data"},
      {"metadata value not a text", file_of(R"({"__metadata__":{"format":1}})", ""),
       "__metadata__ entry 'format' is not a text"},
      {"tensor entry not an object", file_of(R"({"w":3})", ""), "tensor 'w' is not an object"},
  };
  // Taken after the table is built, so the rows' own strings are already in the peak.
  const long before = max_rss_kib();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = write("bad.safetensors", c.bytes);
    const auto file = t::SafetensorsFile::open(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "safetensors file " + path + ": " + c.message);
  }
  // Allows 8 MiB for ordinary growth over all rows, far less than the 100 MiB that filling a
  // header buffer at the limit would take.
  EXPECT_LT(max_rss_kib() - before, 8 * 1024);
}

// Shards open as one source by name; a tensor in two shards is refused naming both.
TEST_F(Safetensors, ShardsOpenTogetherAndRefuseATensorTwice) {
  const std::vector<float> one{1.0f};
  const auto bytes = t::float_bytes_as(t::Dtype::F32, one);
  const std::string first = dir_.file("model-00001-of-00002.safetensors").string();
  const std::string second = dir_.file("model-00002-of-00002.safetensors").string();
  const std::string third = dir_.file("again.safetensors").string();
  ASSERT_TRUE(t::write_safetensors(first, {{"a", t::Dtype::F32, {1}, bytes}}));
  ASSERT_TRUE(t::write_safetensors(second, {{"b", t::Dtype::F32, {1}, bytes}}));
  ASSERT_TRUE(t::write_safetensors(third, {{"a", t::Dtype::F32, {1}, bytes}}));
  auto set = t::SafetensorsSet::open({first, second});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->tensor_count(), 2u);
  // `find` gives the shard along with the entry, because the entry must be read through the file
  // that holds it.
  const auto [file, entry] = set->find("b");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(file->path(), second);
  EXPECT_EQ(*file->floats(*entry), one);
  EXPECT_EQ(set->find("c").second, nullptr);
  // The clash is between the first and third paths, so the error has to name the shard that first
  // held 'a', not merely the one listed just before.
  const auto twice = t::SafetensorsSet::open({first, second, third});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "tensor 'a' is in both " + first + " and " + third);
}

TEST_F(Safetensors, MissingFileNamesThePathAndTheSystemText) {
  // Nothing is written at this path, so opening it fails with ENOENT, which is error 2 on Linux.
  const std::string path = dir_.file("absent.safetensors").string();
  const auto file = t::SafetensorsFile::open(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "safetensors file " + path + ": cannot open: No such file or directory (os error 2)");
}

}  // namespace safetensors_test
