// The fingerprints a memory stores: an embedding's identifier, SimHash and band keys, the text
// SimHash of trigrams and words, and the similarity of two identifiers.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "memory/fingerprint.hpp"
#include "memory/zarn/base32hex.hpp"
#include "sample_vector.hpp"

namespace fingerprint_test {

namespace {

using namespace vornek::memory;
using vornek::memory::testing::sample_vector;

std::string mini128_text(const std::array<std::uint8_t, 16>& simhash) {
  std::vector<std::uint8_t> bytes{0x01, 0x00};
  bytes.insert(bytes.end(), simhash.begin(), simhash.end());
  return zarn::base32hex_encode(bytes);
}

std::string failure(const std::expected<double, MemoryError>& result) {
  return result ? "ok" : result.error().message();
}

TEST(EncodeEmbedding, RefusesTooFewComponents) {
  const auto encoded = encode_embedding(std::vector<float>(10, 1.0f));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(),
            "ZARN error: Invalid dimension: got 10, expected range (64, 2048)");
}

TEST(EncodeEmbedding, AllZeroVectorGivesZeroFingerprints) {
  const auto encoded = encode_embedding(std::vector<float>(64, 0.0f));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->zarn, "04" + std::string(27, '0'));
  EXPECT_EQ(encoded->simhash_hex, std::string(32, '0'));
  EXPECT_EQ(encoded->bands, std::vector<std::string>(4, "0000000"));
}

TEST(EncodeEmbedding, HexAndBandsShowTheSameSimhashMostSignificantFirst) {
  const auto encoded = encode_embedding(sample_vector(256, 21));
  ASSERT_TRUE(encoded);
  ASSERT_EQ(encoded->simhash_hex.size(), 32u);
  ASSERT_EQ(encoded->bands.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    // Band k is the k-th group of 8 hexadecimal digits: the same 4 bytes.
    std::vector<std::uint8_t> bytes;
    for (std::size_t b = 0; b < 4; ++b)
      bytes.push_back(static_cast<std::uint8_t>(
          std::stoul(encoded->simhash_hex.substr(8 * k + 2 * b, 2), nullptr, 16)));
    EXPECT_EQ(encoded->bands[k], zarn::base32hex_encode(bytes)) << k;
  }
  // Scaling changes neither the normalised vector's identifier nor the signs of the raw sums.
  std::vector<float> scaled = sample_vector(256, 21);
  for (float& x : scaled) x *= 4.0f;
  const auto again = encode_embedding(scaled);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->zarn, encoded->zarn);
  EXPECT_EQ(again->simhash_hex, encoded->simhash_hex);
}

TEST(EncodeEmbedding, NearVectorsAreSimilarAndOppositeOnesAreNot) {
  const std::vector<float> base = sample_vector(1536, 5);
  std::vector<float> near = base;
  const std::vector<float> noise = sample_vector(1536, 6);
  for (std::size_t k = 0; k < near.size(); ++k) near[k] += 0.05f * noise[k];
  std::vector<float> opposite = base;
  for (float& x : opposite) x = -x;
  const auto a = encode_embedding(base);
  const auto b = encode_embedding(near);
  const auto c = encode_embedding(opposite);
  const auto d = encode_embedding(sample_vector(1536, 77));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_GT(*zarn_similarity(a->zarn, b->zarn), 0.9);
  EXPECT_EQ(*zarn_similarity(a->zarn, c->zarn), 0.0);
  const double unrelated = *zarn_similarity(a->zarn, d->zarn);
  EXPECT_GT(unrelated, 0.3);
  EXPECT_LT(unrelated, 0.7);
}

// The text SimHash of an explicit list of features, for checking which features a text has.
std::uint64_t simhash_of(const std::vector<std::string>& features) {
  std::array<int, 64> votes{};
  for (const std::string& feature : features) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : feature) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    for (int j = 0; j < 64; ++j) votes[j] += ((h >> j) & 1) ? 1 : -1;
  }
  std::uint64_t bits = 0;
  for (int j = 0; j < 64; ++j)
    if (votes[j] > 0) bits |= std::uint64_t{1} << j;
  return bits;
}

TEST(TextSimhash, KnownValues) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", 0},
      {"a", 0xaf63dc4c8601ec8cull},
      {"A", 0xaf63dc4c8601ec8cull},
      {"ab", 0xaf63dc4c8601e084ull},
      {"abc", 0xe71fa2190541574bull},
      {"hello world", 0x1258f51921a9e33full},
      {"Hello World", 0x1258f51921a9e33full},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(text_simhash(text), value) << text;
}

TEST(TextSimhash, WindowsCrossWhiteSpaceAndWordsSplitAtEveryKind) {
  const std::vector<std::string> hello_windows{"hel", "ell", "llo"};
  const auto windows_around = [&](const std::string& gap) {
    std::vector<std::string> features = hello_windows;
    for (const std::string& w : {"lo" + gap, "o" + gap + "w", gap + "wo"}) features.push_back(w);
    for (const std::string w : {"wor", "orl", "rld", "hello", "world"}) features.push_back(w);
    return features;
  };
  // U+00A0, U+3000, a tab: each splits the words as a space does, and is part of its windows.
  for (const std::string gap : {" ", "\u00a0", "\u3000", "\t", "\u2028"})
    EXPECT_EQ(text_simhash("hello" + gap + "world"), simhash_of(windows_around(gap)));
  // Empty runs between white space are no words; the windows keep the blanks.
  EXPECT_EQ(text_simhash("a  b"), simhash_of({"a  ", "  b", "a", "b"}));
  EXPECT_EQ(text_simhash(" \u00a0 "), simhash_of({" \u00a0 "}));
  // A zero-width space is not white space: one word.
  EXPECT_EQ(text_simhash("ab\u200bc"), simhash_of({"ab\u200b", "b\u200bc", "ab\u200bc"}));
}

TEST(TextSimhash, LowerCasesWithTheFullUnicodeMapping) {
  // A final capital sigma becomes the final sigma; others the plain small sigma.
  EXPECT_EQ(text_simhash("ΣΑΣ ΣΑ"), simhash_of({"σας", "ας ", "ς σ", " σα", "σας", "σα"}));
  // One capital I with dot above lowers to two characters: i and a combining dot.
  EXPECT_EQ(text_simhash("İ"), simhash_of({"i", "\u0307"}));
  EXPECT_EQ(text_simhash("ÄB"), simhash_of({"ä", "b"}));
}

TEST(ZarnSimilarityScore, OneMinusTheDifferingFraction) {
  std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> one_bit{};
  one_bit[15] = 1;
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  const std::string a = mini128_text(zero);
  EXPECT_EQ(zarn_similarity(a, a), 1.0);
  EXPECT_EQ(zarn_similarity(a, mini128_text(one_bit)), 0.9921875);
  EXPECT_EQ(zarn_similarity(mini128_text(ones), a), 0.0);
}

TEST(ZarnSimilarityScore, RefusesTextsOutsideTheAlphabetBeforeDecoding) {
  std::array<std::uint8_t, 16> zero{};
  const std::string a = mini128_text(zero);
  const std::string encoding = "ZARN error: Invalid base32hex encoding";
  std::string upper = a;
  upper[5] = 'A';
  for (const std::string& bad :
       {upper, a.substr(0, 28) + "=", a.substr(0, 14) + " " + a.substr(15)}) {
    EXPECT_EQ(failure(zarn_similarity(bad, a)), encoding) << bad;
    EXPECT_EQ(failure(zarn_similarity(a, bad)), encoding) << bad;
  }
  EXPECT_EQ(failure(zarn_similarity("", a)), "ZARN error: Invalid ID header");
  EXPECT_EQ(failure(zarn_similarity(a, "04")), "ZARN error: Invalid ID header");
  EXPECT_EQ(failure(zarn_similarity(a, zarn::base32hex_encode(std::vector<std::uint8_t>{2, 0, 1}))),
            "ZARN error: Profile mismatch: expected Mini128, got Type 0x2");
}

// A search reads the query's bits once and compares them with every candidate: it must score
// exactly as zarn_similarity does, and fail exactly where it fails.
TEST(ZarnSimilarityScore, AgainstAQueryReadOnceAgreesWithTheFullComparison) {
  std::array<std::uint8_t, 16> query_bits{};
  query_bits[3] = 0x5A;
  const std::string query = mini128_text(query_bits);
  std::array<std::uint8_t, 16> one_bit = query_bits;
  one_bit[0] ^= 0x80;
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  std::string upper = query;
  upper[5] = 'A';
  // The last character carries one unused bit, which must be zero.
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
  std::string unused_bit_set = query;
  unused_bit_set.back() = kAlphabet[kAlphabet.find(query.back()) ^ 1];
  const std::vector<std::string> candidates = {
      query, mini128_text(one_bit), mini128_text(ones), upper, unused_bit_set, "", "04",
      query.substr(0, 28),
      query + "0", zarn::base32hex_encode(std::vector<std::uint8_t>{2, 0, 1}),
      zarn::base32hex_encode(std::vector<std::uint8_t>{4, 0, 1, 2, 3})};
  const auto read = zarn::mini128_bits(query);
  ASSERT_TRUE(read.has_value());
  for (const std::string& candidate : candidates) {
    const auto full = zarn_similarity(candidate, query);
    const std::optional<double> fast = zarn_similarity_to(candidate, *read);
    ASSERT_EQ(fast.has_value(), full.has_value()) << candidate;
    if (fast) {
      EXPECT_EQ(*fast, *full) << candidate;
    }
  }
}

}  // namespace

}  // namespace fingerprint_test
