#include "common/sip_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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
  static const std::unique_ptr<EVP_MAC, MacFree> algorithm(
      EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr));
  if (!algorithm) fatal("SipHash is not available from OpenSSL");
  return algorithm.get();
}

}  // namespace

std::uint64_t sip_hash(std::span<const std::uint8_t> bytes, const SipHashKey& key,
                       unsigned c_rounds, unsigned d_rounds) {
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(siphash_algorithm()));
  if (!context) fatal("SipHash: no MAC context");
  // The size must be set before the key: it decides how the key initialises the state.
  std::size_t size = 8;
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
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

}  // namespace vornek::common
