#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/fatal.hpp"

namespace vornek::common {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int written = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &written, EVP_sha256(), nullptr) != 1 ||
      written != digest.size()) {
    fatal("SHA-256: OpenSSL refused the computation");
  }
  return digest;
}

}  // namespace vornek::common
