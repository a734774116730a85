// The Zarn codec: its primitives against their published vectors (BLAKE3, ChaCha20, base32hex)
// and the generator's check rows, the 128-bit SimHash against a plain per-hyperplane
// computation, and the identifiers, band keys and distances of every profile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "memory/zarn/base32hex.hpp"
#include "memory/zarn/chacha20_keystream.hpp"
#include "memory/zarn/full_vector.hpp"
#include "memory/zarn/seeded_normal_stream.hpp"
#include "memory/zarn/simhash128.hpp"
#include "memory/zarn/zarn_codec.hpp"
#include "memory/zarn/ziggurat_tables.hpp"
#include "sample_vector.hpp"

namespace zarn_codec_test {

namespace {

using namespace vornek::memory::zarn;
using vornek::memory::testing::sample_vector;
using Bytes = std::vector<std::uint8_t>;
using Kind = ZarnError::Kind;

// Two lower-case digits a byte, high nibble first: 0x3f gives "3" and then "f", so an expected
// string reads in the order of the bytes.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Takes the characters alone, without a terminating zero, so "" gives no bytes and "abc" gives
// three.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Bit i as the plain definition has it: hyperplane i's own stream, summed in component order.
Bits128 reference_simhash(std::span<const float> v, std::uint64_t seed) {
  Bits128 bits = 0;
  for (unsigned i = 0; i < 128; ++i) {
    // The stream's key is the seed's eight bytes, lowest first, then the hyperplane's index: seed
    // 42 and i = 3 give 2a, seven zero bytes, 03. The index gives each bit a different key under
    // one seed.
    Bytes key(9);
    for (unsigned b = 0; b < 8; ++b) key[b] = static_cast<std::uint8_t>(seed >> (8 * b));
    key[8] = static_cast<std::uint8_t>(i);
    SeededNormalStream stream(key);
    float sum = 0.0f;
    for (const float x : v) {
      // The draw is narrowed to float before the product, and the sum stays in float. Rounding is
      // part of the definition: summing in double or in another order could turn the sign of a sum
      // near zero.
      const float product = x * static_cast<float>(stream.next_normal());
      sum = sum + product;
    }
    // A sum of exactly zero leaves the bit clear, so a vector of zeros has the SimHash 0. The one
    // must be a Bits128 before the shift, as i goes up to 127.
    if (sum > 0) bits |= Bits128{1} << i;
  }
  return bits;
}

// Encodes whatever bytes it is given, so a test can build identifiers with a foreign kind, a wrong
// length or half a header.
std::string identifier(Bytes bytes) {
  return base32hex_encode(bytes);
}

// A Mini128 identifier before its text form: two header bytes, of which the second stays zero,
// then the 16 bytes of the SimHash. The low four bits of `first` are the kind.
Bytes mini128(std::span<const std::uint8_t, 16> body, std::uint8_t first = 0x01) {
  Bytes out(18);
  out[0] = first;
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

// Folds both outcomes into one string, so a call that should have failed shows its identifier
// after "ok: " instead of reading an error that is not there.
std::string error_message(const std::expected<std::string, ZarnError>& result) {
  return result ? "ok: " + *result : result.error().message();
}

TEST(ZarnPrimitives, Blake3MatchesPublishedHashes) {
  EXPECT_EQ(hex(blake3_hash({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(blake3_hash(bytes_of("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(ZarnPrimitives, ChaCha20ZeroKeyKeystreamMatchesPublishedBlocks) {
  // Blocks 0 and 1 of the all-zero key and nonce; fetched in uneven pieces, which must not
  // disturb the counter.
  const std::string expected =
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
      "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
      "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f";
  ChaCha20Keystream keystream(std::array<std::uint8_t, 32>{});
  Bytes stream(128);
  keystream.fill(std::span(stream).first(7));
  // This piece runs from byte 7 to byte 70, across the block boundary at 64. It is as long as a
  // block but not aligned to one, so the generator must keep the unused rest of a block between
  // calls.
  keystream.fill(std::span(stream).subspan(7, 64));
  keystream.fill(std::span(stream).subspan(71));
  EXPECT_EQ(hex(stream), expected);
}

// Compared without tolerance, since the tables decide the normal draws and through them the
// SimHash bits. The rows obey f[i] = exp(-x[i]² / 2): x[1] = 3.654 gives exp(-6.676), about
// 0.00126, and x[256] = 0 gives 1.
TEST(ZarnPrimitives, ZigguratTablesHoldTheirCheckRowsBitForBit) {
  const ZigguratTables& t = ziggurat_tables();
  EXPECT_EQ(t.x[0], 3.91075795953709);
  EXPECT_EQ(t.x[1], 3.654152885361009);
  EXPECT_EQ(t.x[2], 3.4492782985609645);
  EXPECT_EQ(t.x[255], 0.2152418959132738);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[0], 0.000477467764586655);
  EXPECT_EQ(t.f[1], 0.001260285930498598);
  EXPECT_EQ(t.f[3], 0.004037972593371872);
  EXPECT_EQ(t.f[94], 0.2064054063986793);
  EXPECT_EQ(t.f[255], 0.9771017012827313);
  EXPECT_EQ(t.f[256], 1.0);
}

TEST(ZarnPrimitives, NormalStreamIsDeterministicAndStandardNormal) {
  SeededNormalStream a(bytes_of("key"));
  SeededNormalStream again(bytes_of("key"));
  // Differs from the other key in its last byte only, which must be enough to change the stream.
  SeededNormalStream other(bytes_of("kez"));
  constexpr int kDraws = 200000;
  double sum = 0;
  double squares = 0;
  int tail = 0;
  int negative = 0;
  bool differs = false;
  for (int i = 0; i < kDraws; ++i) {
    const double x = a.next_normal();
    // Both streams advance in step, one draw each a round, so the first draw that differs ends the
    // test.
    ASSERT_EQ(x, again.next_normal());
    // Once a difference is found the short circuit stops drawing from `other`; one is all the test
    // needs.
    differs = differs || x != other.next_normal();
    sum += x;
    squares += x * x;
    tail += std::fabs(x) > kZigguratR;
    negative += x < 0;
  }
  EXPECT_TRUE(differs);
  // The bounds leave room for chance: over 200000 draws the mean has a standard error of about
  // 0.0022, the mean square 0.0032 and the negative share 0.0011. The keys are fixed, so a run
  // that passes will pass again.
  EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
  EXPECT_NEAR(squares / kDraws, 1.0, 0.02);
  EXPECT_NEAR(negative / double(kDraws), 0.5, 0.01);
  // Beyond R lies 2.6e-4 of the mass: about 52 draws, from both sides of the tail.
  EXPECT_GT(tail, 20);
  EXPECT_LT(tail, 100);
}

// By hand, "f" is 0x66, or 01100110. Its first five bits 01100 are 12, written "c"; the other
// three, filled with zeros to 11000, are 24, written "o".
TEST(ZarnPrimitives, Base32HexFollowsTheRfcVectorsInLowerCaseWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "co"},
      {"fo", "cpng"},
      {"foo", "cpnmu"},
      {"foob", "cpnmuog"},
      {"fooba", "cpnmuoj1"},
      {"foobar", "cpnmuoj1e8"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base32hex_encode(bytes_of(plain)), text);
    EXPECT_EQ(base32hex_decode(text), bytes_of(plain)) << text;
    // The allocation-free decoder gives the same bytes, and only for their exact count.
    Bytes out(plain.size());
    EXPECT_TRUE(base32hex_decode_into(text, out)) << text;
    EXPECT_EQ(out, bytes_of(plain)) << text;
    Bytes longer(plain.size() + 1);
    EXPECT_FALSE(base32hex_decode_into(text, longer)) << text;
    // With an empty text, size() - 1 would wrap round to the largest size_t.
    if (!plain.empty()) {
      Bytes shorter(plain.size() - 1);
      EXPECT_FALSE(base32hex_decode_into(text, shorter)) << text;
    }
  }
}

// Four reasons to refuse: characters outside the alphabet (capitals, "=", a blank, "w"), lengths
// no whole number of bytes gives (1, 3 or 6 characters), and unused low bits that are not zero. In
// "cp" the "p" is 11001, whose last two bits belong to no byte; accepting it would give one byte
// string two texts, "co" and "cp".
TEST(ZarnPrimitives, Base32HexDecoderRefusesWhatTheEncoderNeverWrites) {
  for (const std::string_view text :
       {"CO", "co==", "c o", "cw", "c", "cpn", "cpnmuo", "cp", "cpnh", "cpnmv", "cpnmuoh"})
  {
    EXPECT_FALSE(base32hex_decode(text)) << text;
    // The longest text here has 7 characters, 35 bits, so at most 4 whole bytes. Trying each size
    // up to 4 shows that the text is refused, and not merely a wrong size.
    for (std::size_t size = 0; size <= 4; ++size) {
      Bytes out(size);
      EXPECT_FALSE(base32hex_decode_into(text, out)) << text << " into " << size;
    }
  }
}

TEST(ZarnSimhash, MatchesEachHyperplaneStreamForCachedAndStreamedSeeds) {
  // The memory seed's hyperplanes come from the cache, other seeds and longer vectors from
  // the streams: all must give the plain definition's bits at the right positions, with the
  // cache's sums formed in AVX2's registers (where this processor has them) and in SSE2's.
  for (const SimhashKernel kernel : {SimhashKernel::kAvx2, SimhashKernel::kPortable}) {
    SCOPED_TRACE(kernel == SimhashKernel::kAvx2 ? "AVX2 where present" : "SSE2");
    for (const std::size_t size : {std::size_t{1}, std::size_t{128}, std::size_t{300}}) {
      const std::vector<float> v = sample_vector(size, 7);
      EXPECT_EQ(simhash128(v, kCachedHyperplaneSeed, kernel),
                reference_simhash(v, kCachedHyperplaneSeed)) << size;
    }
    const std::vector<float> v = sample_vector(300, 7);
    EXPECT_EQ(simhash128(v, 42, kernel), reference_simhash(v, 42));
    // This length and the next, one component more, stand on the two sides of the cache's limit.
    const std::vector<float> longest = sample_vector(kCachedComponents, 9);
    EXPECT_EQ(simhash128(longest, kCachedHyperplaneSeed, kernel),
              reference_simhash(longest, kCachedHyperplaneSeed));
    const std::vector<float> longer = sample_vector(kCachedComponents + 1, 11);
    EXPECT_EQ(simhash128(longer, kCachedHyperplaneSeed, kernel),
              reference_simhash(longer, kCachedHyperplaneSeed));
  }
}

// Negating the input negates each product and each rounded partial sum exactly, so every sum
// changes sign. This holds only while no sum is exactly zero, because a zero sum clears the bit
// for both vectors.
TEST(ZarnSimhash, NegatedVectorFlipsEveryBit) {
  std::vector<float> v = sample_vector(128, 3);
  const Bits128 bits = simhash128(v, kCachedHyperplaneSeed);
  for (float& x : v) x = -x;
  EXPECT_EQ(simhash128(v, kCachedHyperplaneSeed), ~bits);
}

TEST(ZarnEncode, RefusesDimensionsThenValues) {
  const Mini128Profile profile{.seed = kCachedHyperplaneSeed};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> embedding;
    std::string message;
  };
  // The length is judged before the values: ten NaNs are reported as a wrong dimension, 64 of them
  // as a wrong value. An infinity in the first or the last place must be found too, so the whole
  // vector has to be scanned.
  const Case cases[] = {
      {std::vector<float>(63, 1.0f), "Invalid dimension: got 63, expected range (64, 2048)"},
      {std::vector<float>(2049, 1.0f), "Invalid dimension: got 2049, expected range (64, 2048)"},
      {std::vector<float>(10, nan), "Invalid dimension: got 10, expected range (64, 2048)"},
      {std::vector<float>(64, nan), "Invalid embedding value (NaN or Inf detected)"},
      {[&] {
         std::vector<float> v(64, 1.0f);
         v[63] = inf;
         return v;
       }(),
       "Invalid embedding value (NaN or Inf detected)"},
      {[&] {
         std::vector<float> v(64, 1.0f);
         v[0] = -inf;
         return v;
       }(),
       "Invalid embedding value (NaN or Inf detected)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message(encode(c.embedding, profile)), c.message);
  // Both limits are themselves accepted, although the message prints the range in round brackets.
  for (const std::size_t n : {64, 2048}) EXPECT_TRUE(encode(std::vector<float>(n, 0.5f), profile));
  // The square of this component overflows a float, yet the vector is accepted: the refusal
  // concerns the components given, not their norm.
  std::vector<float> huge(64, 0.0f);
  huge[5] = std::numeric_limits<float>::max();
  EXPECT_TRUE(encode(huge, profile));
}

TEST(ZarnEncode, Mini128IsTheSimhashOfTheNormalisedVector) {
  // A zero vector has no length to divide by and still gets an identifier, with all SimHash bits
  // clear. The header 01 00 starts with the bits 00000 00100, hence "04"; the other 27 characters
  // are zeros.
  EXPECT_EQ(encode(std::vector<float>(64, 0.0f), Mini128Profile{.seed = 1}),
            "04" + std::string(27, '0'));
  const std::vector<float> v = sample_vector(200, 5);
  // Negative zero is the exact identity of float addition, so the first square enters the sum
  // unchanged.
  float squares = -0.0f;
  for (const float x : v) squares = squares + x * x;
  std::vector<float> unit = v;
  // Each component is divided by the root in float. Multiplying by a reciprocal could round
  // differently, and the comparison below allows no difference in the bits.
  for (float& x : unit) x = x / std::sqrt(squares);
  for (const std::uint64_t seed : {kCachedHyperplaneSeed, std::uint64_t{99}}) {
    const auto text = encode(v, Mini128Profile{.seed = seed});
    ASSERT_TRUE(text);
    // 18 bytes are 144 bits, and at five bits a character that takes 29 characters.
    EXPECT_EQ(text->size(), 29u);
    EXPECT_EQ(base32hex_decode(*text), mini128(to_big_endian(simhash128(unit, seed))));
  }
}

TEST(ZarnBands, CutTheSimhashIntoEqualKeys) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // Four bands of 32 bits: six characters "v" carry 30 ones, and the last two, filled up to 11000,
  // make "o". The other counts differ in the same way: a 16-bit band leaves one bit over, 10000,
  // which is "g".
  EXPECT_EQ(bands(ones, 4), std::vector<std::string>(4, "vvvvvvo"));
  EXPECT_EQ(bands(ones, 16), std::vector<std::string>(16, "vs"));
  EXPECT_EQ(bands(ones, 8), std::vector<std::string>(8, "vvvg"));
  EXPECT_EQ(bands(ones, 2), std::vector<std::string>(2, std::string(12, 'v') + "u"));
  EXPECT_EQ(bands(ones, 1), std::vector<std::string>(1, std::string(25, 'v') + "s"));
  // A count that is zero or does not divide the 16 bytes evenly gives no keys at all, not an
  // error. 32 would leave half a byte for each band.
  for (const std::uint8_t count : {0, 3, 5, 32}) EXPECT_TRUE(bands(ones, count).empty());
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  const auto keys = bands(counting, 4);
  ASSERT_EQ(keys.size(), 4u);
  // The keys follow the byte order of the SimHash: key 1 of 4 holds bytes 4 to 7.
  EXPECT_EQ(base32hex_decode(keys[1]), (Bytes{4, 5, 6, 7}));
}

TEST(ZarnSimilarity, CountsDifferingSimhashBits) {
  std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> one_bit{};
  // A single bit set in a byte in the middle must count as one, whichever byte it is in.
  one_bit[9] = 0x10;
  const std::string a = identifier(mini128(zero));
  EXPECT_EQ(similarity(a, a), 0u);
  EXPECT_EQ(similarity(a, identifier(mini128(ones))), 128u);
  EXPECT_EQ(similarity(a, identifier(mini128(one_bit))), 1u);
  // The version bits above the kind are not read.
  EXPECT_EQ(similarity(a, identifier(mini128(one_bit, 0x31))), 1u);
}

TEST(ZarnSimilarity, RefusesWhatIsNotTwoMini128Identifiers) {
  std::array<std::uint8_t, 16> zero{};
  const std::string mini = identifier(mini128(zero));
  const std::string morton = identifier({0x02, 0x00, 0x0D});
  const std::string hilbert = identifier({0x03, 0x00, 0x0D});
  const std::string full = identifier({0x04, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0});
  // One byte too many, 19 in place of 18, behind a header that is correct.
  Bytes long_mini = mini128(zero);
  long_mini.push_back(0);
  const std::string mismatch2 = "Profile mismatch: expected Mini128, got Type 0x2";
  struct Case {
    std::string a, b, message;
  };
  // The rows also fix which refusal wins. A Morton identifier of only three bytes is reported by
  // its kind, not its length, and a bad header in the second identifier comes before the first
  // one's mismatch. The text of 28 characters has a possible base32hex length but holds 17 bytes,
  // one short.
  const Case cases[] = {
      {"0" + mini.substr(1), "04" + std::string(27, 'A'), "Invalid base32hex encoding"},
      {mini, identifier(long_mini), "Invalid base32hex encoding"},
      {mini, mini.substr(0, 28), "Invalid base32hex encoding"},
      {mini, morton, mismatch2},
      {morton, mini, mismatch2},
      {mini, hilbert, "Profile mismatch: expected Mini128, got Type 0x3"},
      {identifier({0x0F, 0x00}), mini, "Profile mismatch: expected Mini128, got Type 0xf"},
      {mini, full, "Invalid ID header"},
      {full, mini, "Invalid ID header"},
      {morton, full, "Invalid ID header"},
      // Too short to hold a header: refused, not read past its end.
      {"", mini, "Invalid ID header"},
      {mini, "04", "Invalid ID header"},
  };
  for (const Case& c : cases) {
    const auto result = similarity(c.a, c.b);
    // The error may be read only when there is one, so an unexpected success must end the test
    // here.
    ASSERT_FALSE(result) << c.a << " " << c.b;
    EXPECT_EQ(result.error().message(), c.message) << c.a << " " << c.b;
  }
}

// The first components after normalisation are (1, 0, 0, ...): codes of 2 bits are 3, 2, 2.
std::vector<float> first_axis() {
  // 64 is the shortest vector that encode() accepts; the curves below with two or three dimensions
  // read only its first components.
  std::vector<float> v(64, 0.0f);
  v[0] = 5.0f;
  return v;
}

TEST(ZarnCurves, BuildTheMortonAndHilbertCodes) {
  const auto v = first_axis();
  struct Case {
    ZarnProfile profile;
    Bytes expected;
  };
  // Morton with three dimensions: the codes 3, 2, 2 are 11, 10, 10. Each group takes one bit from
  // every code, high bits first, with component 0 in the lowest place: 111, then 001, together
  // 111001 or 0x39. With two dimensions the groups are 11 and 01, 0x0D.
  const Case cases[] = {
      {MortonProfile{{.dims = 2, .bits = 2}}, {0x02, 0x00, 0x0D}},
      {HilbertProfile{{.dims = 2, .bits = 2}}, {0x03, 0x00, 0x0E}},
      {MortonProfile{{.dims = 3, .bits = 2}}, {0x02, 0x00, 0x39}},
      {HilbertProfile{{.dims = 3, .bits = 2}}, {0x03, 0x00, 0x38}},
      // 16 × 8 bits fill the whole 128-bit code: 16 body bytes.
      {MortonProfile{{.dims = 16, .bits = 8}}, {}},
      {HilbertProfile{{.dims = 32, .bits = 4}}, {}},
  };
  for (const Case& c : cases) {
    const auto text = encode(v, c.profile);
    ASSERT_TRUE(text) << text.error().message();
    const auto bytes = base32hex_decode(*text);
    // An empty expectation stands for a check of the length alone: two header bytes and 16 of
    // code.
    if (c.expected.empty())
      EXPECT_EQ(bytes->size(), 18u);
    else
      EXPECT_EQ(bytes, c.expected);
  }
}

TEST(ZarnCurves, RefuseTransformsAndSettingsOutOfRange) {
  const auto v = first_axis();
  struct Case {
    CurveSettings settings;
    std::string message;
  };
  // The checks run in a fixed order: transform, dimensions, bits, then their product. The first
  // row breaks three rules and reports the transform. In the last two rows each setting is in
  // range by itself, but 32 × 5 = 160 and 9 × 15 = 135 exceed the 128 bits of a code.
  const Case cases[] = {
      {{.dims = 0, .bits = 0, .transform = 7}, "Transform not found: ID 7"},
      {{.dims = 0, .bits = 0}, "Invalid dimension: got 0, expected range (1, 32)"},
      {{.dims = 33, .bits = 1}, "Invalid dimension: got 33, expected range (1, 32)"},
      {{.dims = 4, .bits = 0}, "Invalid dimension: got 0, expected range (1, 16)"},
      {{.dims = 4, .bits = 17}, "Invalid dimension: got 17, expected range (1, 16)"},
      {{.dims = 32, .bits = 5}, "Invalid dimension: got 160, expected range (1, 128)"},
      {{.dims = 9, .bits = 15}, "Invalid dimension: got 135, expected range (1, 128)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message(encode(v, MortonProfile{c.settings})), c.message);
    EXPECT_EQ(error_message(encode(v, HilbertProfile{c.settings})), c.message);
  }
}

FullVectorProfile full(Precision precision, DimensionMode mode = {}, std::uint64_t seed = 0) {
  return {.precision = precision, .dimension_mode = mode, .seed = seed};
}

TEST(ZarnFullVector, RefusesBadPrecisionAndTargets) {
  const std::vector<float> v(64, 1.0f);
  using P = Precision::Kind;
  using M = DimensionMode::Kind;
  struct Case {
    FullVectorProfile profile;
    std::string message;
  };
  // Precision is judged before the target, so 33 bits with a target of 0 reports the bits. A
  // reduction must end below the input's own 64 components; the common mode is measured against
  // 2048, whatever the input's length.
  const Case cases[] = {
      {full({P::Quantized, 0}), "Invalid precision: Bits must be 1-32, got 0"},
      {full({P::Quantized, 33}, {M::Reduce, 0}), "Invalid precision: Bits must be 1-32, got 33"},
      {full({P::F32}, {M::Reduce, 0}), "Invalid dimension: got 0, expected range (1, 64)"},
      {full({P::F32}, {M::Reduce, 64}),
       "Projection error: Target dims 64 must be less than input dims 64"},
      {full({P::F32}, {M::Common, 0}), "Invalid dimension: got 0, expected range (1, 2048)"},
      {full({P::F32}, {M::Common, 4096}),
       "Projection error: Cannot project to higher dimensions: 2048 -> 4096"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message(encode(v, c.profile)), c.message);
}

// Returns no bytes when encoding fails. Callers therefore assert the size before they take a span
// or compare a body, since first() and subspan() require the bytes to be there.
Bytes full_vector_bytes(const std::vector<float>& v, const FullVectorProfile& profile) {
  const auto text = encode(v, profile);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *base32hex_decode(*text) : Bytes{};
}

TEST(ZarnFullVector, WritesHeaderAndBodyByPrecision) {
  std::vector<float> v(64, 0.5f);
  v[0] = 0.0f;
  v[1] = 1.0f;
  const Bytes f32 = full_vector_bytes(v, full({Precision::Kind::F32}, {}, 0x1122334455667788));
  ASSERT_EQ(f32.size(), 12u + 64 * 4);
  // The header's numbers are big-endian: 0x0040 is the input's 64 components, byte 4 the
  // precision, byte 5 the mode, then the target, zero without a projection. The last four bytes
  // keep only the low 32 bits of the seed.
  EXPECT_EQ(hex(std::span(f32).first(12)), "040000400000000055667788");
  // The components are stored as given, not normalised, each float with its high byte first: 0, 1
  // and 0.5.
  EXPECT_EQ(hex(std::span(f32).subspan(12, 12)), "000000003f8000003f000000");

  const Bytes f16 = full_vector_bytes(v, full({Precision::Kind::F16}));
  ASSERT_EQ(f16.size(), 12u + 64 * 2);
  EXPECT_EQ(f16[4], 1);
  EXPECT_EQ(hex(std::span(f16).subspan(12, 6)), "00003c003800");

  // Min 0, max 1: 0.5 × 255 = 127.5 rounds away from zero.
  const Bytes int8 = full_vector_bytes(v, full({Precision::Kind::Int8}));
  // The eight extra bytes are the minimum and the maximum as floats, which a reader needs to turn
  // codes back into values.
  ASSERT_EQ(int8.size(), 12u + 8 + 64);
  EXPECT_EQ(int8[4], 2);
  EXPECT_EQ(hex(std::span(int8).subspan(12, 11)), "000000003f80000000ff80");

  // Three bits: codes 0, 7, then 4 for each 0.5 (3.5 rounds up), packed from the top bit:
  // 000 111 100 100 100 100 100 100 ...
  const Bytes q3 = full_vector_bytes(v, full({Precision::Kind::Quantized, 3}));
  // 64 codes of 3 bits are 192 bits, exactly 24 bytes.
  ASSERT_EQ(q3.size(), 12u + 8 + 24);
  EXPECT_EQ(q3[4], 5);
  EXPECT_EQ(hex(std::span(q3).subspan(20, 3)), "1e4924");
}

// With minimum and maximum equal there is no range to scale by. Each component then gets the code
// 2^(bits - 1): 0x80000000 for 32 bits and 1 for a single bit, so 64 one-bit codes fill eight
// bytes of ff.
TEST(ZarnFullVector, ConstantVectorGetsTheMiddleCode) {
  const std::vector<float> v(64, 0.25f);
  const Bytes q32 = full_vector_bytes(v, full({Precision::Kind::Quantized, 32}));
  ASSERT_EQ(q32.size(), 12u + 8 + 64 * 4);
  for (std::size_t k = 0; k < 64; ++k)
    EXPECT_EQ(hex(std::span(q32).subspan(20 + 4 * k, 4)), "80000000");
  const Bytes q1 = full_vector_bytes(v, full({Precision::Kind::Quantized, 1}));
  ASSERT_EQ(q1.size(), 12u + 8 + 8);
  EXPECT_EQ(hex(std::span(q1).subspan(20)), "ffffffffffffffff");
}

TEST(ZarnFullVector, ProjectionsRecordTheirTargetAndAreSeeded) {
  const std::vector<float> v = sample_vector(100, 13);
  using M = DimensionMode::Kind;
  const Bytes reduced = full_vector_bytes(v, full({Precision::Kind::F32}, {M::Reduce, 10}, 5));
  ASSERT_EQ(reduced.size(), 12u + 10 * 4);
  // 0x0064 is the input's 100 components, 01 the reduction and 0x000a its target of 10.
  EXPECT_EQ(hex(std::span(reduced).first(12)), "040000640001000a00000005");
  EXPECT_EQ(full_vector_bytes(v, full({Precision::Kind::F32}, {M::Reduce, 10}, 5)), reduced);
  const Bytes reseeded = full_vector_bytes(v, full({Precision::Kind::F32}, {M::Reduce, 10}, 6));
  // Equal sizes are needed below, because std::equal with three iterators reads as many elements
  // from the second range as the first one has.
  ASSERT_EQ(reseeded.size(), reduced.size());
  // Compared from byte 12 on: the headers differ anyway, as they hold the seeds 5 and 6, and would
  // hide a projection that ignored its seed.
  EXPECT_FALSE(std::equal(reduced.begin() + 12, reduced.end(), reseeded.begin() + 12));
  // The common mode also goes upwards, here from 100 components to 2048.
  const Bytes common = full_vector_bytes(v, full({Precision::Kind::F16}, {M::Common, 2048}, 5));
  ASSERT_EQ(common.size(), 12u + 2048 * 2);
  EXPECT_EQ(hex(std::span(common).first(8)), "0400006401020800");
}

TEST(ZarnFullVector, HalfPrecisionRoundsToNearestEven) {
  // Ties go to the even code. 65520 lies halfway between 65504, the largest finite half, and
  // 65536, so it becomes infinity. In units of 2^-24, the smallest subnormal, 0x1p-25 is 0.5 and
  // goes to 0, while 0x1.8p-24 is 1.5 and goes to 2. 0x1.ffcp-15 is 1023.5 units and rounds to
  // 1024, which carries into the smallest normal number, 0x0400.
  const std::pair<float, std::uint16_t> cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {1e10f, 0x7C00},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},
      {0x1.8p-25f, 0x0001},
      {0x1.8p-24f, 0x0002},
      {0x1p-14f, 0x0400},
      {0x1.ff8p-15f, 0x03FF},
      {0x1.ffcp-15f, 0x0400},
      {1.0f + 0x1p-11f, 0x3C00},
      {1.0f + 0x1.8p-10f, 0x3C02},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  // The bits are compared, not the values, as 0.0 and -0.0 are equal as floats.
  for (const auto& [value, half] : cases) EXPECT_EQ(to_half_bits(value), half) << value;
}

}  // namespace

}  // namespace zarn_codec_test
