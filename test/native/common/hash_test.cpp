// SipHash through OpenSSL, checked against the published SipHash-2-4 vectors and, for the 1-3
// variant the response cache uses, against a plain implementation of the algorithm that passes
// the same vectors; SHA-256 against its published vectors.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "common/sip_hash.hpp"

namespace hash_test {

namespace {

using vornek::common::SipHashKey;

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// SipHash-c-d as the algorithm's paper describes it, for comparison only.
std::uint64_t reference_sip_hash(const std::vector<std::uint8_t>& m, const SipHashKey& key, int c,
                                 int d) {
  auto read_le = [](const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
  };
  const std::uint64_t k0 = read_le(key.data(), 8), k1 = read_le(key.data() + 8, 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
                v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t full = m.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t word = read_le(m.data() + i, 8);
    v3 ^= word;
    for (int r = 0; r < c; ++r) round();
    v0 ^= word;
  }
  const std::uint64_t last =
      (std::uint64_t{m.size() & 0xFF} << 56) | read_le(m.data() + full, m.size() - full);
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

std::string hex(const vornek::common::Sha256Digest& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

TEST(SipHash, PublishedTwoFourVectors) {
  SipHashKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  struct Row {
    std::size_t length;  // of the message 00 01 02 ...
    std::uint64_t expected;
  };
  const Row rows[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(vornek::common::sip_hash(counting(row.length), key, 2, 4), row.expected);
    EXPECT_EQ(reference_sip_hash(counting(row.length), key, 2, 4), row.expected);
  }
}

TEST(SipHash, OneThreeWithZeroKeyMatchesTheAlgorithm) {
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 300u}) {
    SCOPED_TRACE(length);
    const auto bytes = counting(length);
    EXPECT_EQ(vornek::common::sip_hash_1_3_zero_key(bytes), reference_sip_hash(bytes, {}, 1, 3));
  }
}

// Hash tables keyed by outside input use the inline form: it must be the same function.
TEST(SipHash, InlineOneThreeEqualsTheLibrarys) {
  SipHashKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::string text;
  for (int length = 0; length <= 24; ++length) {
    SCOPED_TRACE(length);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(vornek::common::sip_hash_1_3(text, key), vornek::common::sip_hash(bytes, key, 1, 3));
    text += static_cast<char>(0x41 + length * 11);
  }
}

TEST(Sha256, PublishedVectors) {
  const std::string abc = "abc";
  EXPECT_EQ(hex(vornek::common::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(
      hex(vornek::common::sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A download hashes its body piece by piece, cut wherever the network cut it; the digest must be
// the one of the whole, and a hasher that finished starts over.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string whole = vornek::common::sha256_hex(vornek::common::sha256(bytes));
  EXPECT_EQ(whole, hex(vornek::common::sha256(bytes)));
  vornek::common::Sha256Hasher hasher;
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{999}}) {
    SCOPED_TRACE(cut);
    hasher.update(std::span(bytes).first(cut));
    hasher.update(std::span(bytes).subspan(cut));
    EXPECT_EQ(vornek::common::sha256_hex(hasher.finish()), whole);
  }
  vornek::common::Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(vornek::common::sha256_hex(moved.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace hash_test
