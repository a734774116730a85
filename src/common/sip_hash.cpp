/*
 * Computes SipHash in two ways that must give the same number for the same key, bytes and round
 * counts. The inline form turns the key into four state words, absorbs the text eight bytes at a
 * time, closes with a word that carries the tail and the length, and folds the state into one
 * value. The library form hands everything to an OpenSSL MAC context made for that call; the
 * fetched algorithm is the one object its calls share.
 */
#include "common/sip_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <bit>
#include <memory>

#include "common/fatal.hpp"

namespace vornek::common {

namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
};

// Fetching the algorithm looks it up in the provider tables under a lock: once per process.
// The fetched object is reference-counted and safe to share between threads.
EVP_MAC* siphash_algorithm() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  static const std::unique_ptr<EVP_MAC, MacFree> algorithm(
      EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr));
  if (!algorithm) fatal("SipHash is not available from OpenSSL");
  return algorithm.get();
}

// The SipHash state and its rounds, for the inline form.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  // The word enters v3 before the round and v0 after it; both steps belong to the algorithm, and
  // so does their order.
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    round();  // one compression round
    v0 ^= word;
  }
};

// Shifting byte by byte gives the same word on any host and needs no alignment. `count` may be 0
// to 8: bytes 01 02 give 0x0201, and none give 0.
std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t sip_hash_1_3(std::string_view text, const SipHashKey& key) noexcept {
  const std::uint64_t k0 = little_endian_word(key.data(), 8);
  const std::uint64_t k1 = little_endian_word(key.data() + 8, 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() - text.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian_word(bytes + i, 8));
  // The tail has at most seven bytes, so the top byte is free for the length modulo 256. This word
  // is absorbed even when no tail is left: 13 bytes make one whole word and a tail of five, 16
  // bytes two whole words and a tail of none.
  s.absorb(little_endian_word(bytes + whole, text.size() - whole) |
           (std::uint64_t{text.size() & 0xFF} << 56));
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t sip_hash(std::span<const std::uint8_t> bytes, const SipHashKey& key,
                       unsigned c_rounds, unsigned d_rounds) {
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(siphash_algorithm()));
  if (!context) fatal("SipHash: no MAC context");
  // The size must be set before the key: it decides how the key initialises the state.
  std::size_t size = 8;
  // The parameters hold pointers to `size`, `c_rounds` and `d_rounds`, so these must live until
  // EVP_MAC_init has read them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::uint8_t out[8];
  std::size_t written = 0;
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(context.get(), out, &written, sizeof out) != 1 || written != sizeof out) {
    fatal("SipHash: OpenSSL refused the computation");
  }
  std::uint64_t value = 0;
  // Going from the last byte down leaves out[0] in the lowest bits, the little-endian reading.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

}  // namespace vornek::common
