/*
 * Computes SHA-256 through OpenSSL, either in one call or piece by piece with a hasher that owns a
 * digest context. A hasher is ready for update() from construction and again after each finish().
 * Failures reported by OpenSSL end the process, so callers have no error to handle.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/fatal.hpp"

namespace vornek::common {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int written = 0;
  // Also checks the written length, so a digest that is only partly filled is never returned.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &written, EVP_sha256(), nullptr) != 1 ||
      written != digest.size()) {
    fatal("SHA-256: OpenSSL refused the computation");
  }
  return digest;
}

namespace {

EVP_MD_CTX* hasher_context(void* context) {
  return static_cast<EVP_MD_CTX*>(context);
}

void hasher_start(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256: OpenSSL refused the computation");
  }
}

}  // namespace

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (!context_) fatal("SHA-256: OpenSSL could not make a digest context");
  hasher_start(hasher_context(context_));
}

// Frees the context held so far, then takes over the other's. The source is left with null, which
// EVP_MD_CTX_free accepts in its destructor; the self-check keeps an object from freeing its own
// context.
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(hasher_context(context_));
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(hasher_context(context_));
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(hasher_context(context_), bytes.data(), bytes.size()) != 1) {
    fatal("SHA-256: OpenSSL refused the computation");
  }
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(hasher_context(context_), digest.data(), &written) != 1 ||
      written != digest.size()) {
    fatal("SHA-256: OpenSSL refused the computation");
  }
  // A finalised context takes no more data until it is initialised again. The next digest covers
  // only bytes added from here on.
  hasher_start(hasher_context(context_));
  return digest;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High half first, so each byte gives two digits: 0x0A becomes "0a".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace vornek::common
