/*
 * Produces a ChaCha20 keystream through an OpenSSL cipher context that the object owns. The
 * constructor sets the key and start position, and each fill moves the context on, so the bytes
 * depend on how many were drawn before. OpenSSL failures go to fatal and are not returned to the
 * caller.
 */
#include "memory/zarn/chacha20_keystream.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "common/fatal.hpp"

namespace vornek::memory::zarn {

void ChaCha20Keystream::ContextFree::operator()(evp_cipher_ctx_st* context) const noexcept {
  EVP_CIPHER_CTX_free(context);
}

ChaCha20Keystream::ChaCha20Keystream(const std::array<std::uint8_t, 32>& key)
    : context_(EVP_CIPHER_CTX_new()) {
  // OpenSSL's 16-byte IV is the 32-bit block counter followed by the nonce, both zero.
  constexpr std::array<std::uint8_t, 16> kZeroCounterAndNonce{};
  if (!context_ || EVP_EncryptInit_ex(context_.get(), EVP_chacha20(), nullptr, key.data(),
                                      kZeroCounterAndNonce.data()) != 1) {
    fatal("ChaCha20: OpenSSL refused to set up the cipher");
  }
}

// Defaulted here, where the deleter is defined. A moved-from object holds no context and must not
// be filled.
ChaCha20Keystream::~ChaCha20Keystream() = default;
ChaCha20Keystream::ChaCha20Keystream(ChaCha20Keystream&&) noexcept = default;
ChaCha20Keystream& ChaCha20Keystream::operator=(ChaCha20Keystream&&) noexcept = default;

void ChaCha20Keystream::fill(std::span<std::uint8_t> out) {
  // Enciphering zeros yields the keystream itself.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  while (!out.empty()) {
    // EVP_EncryptUpdate takes an int length, so a longer span is enciphered in pieces; the context
    // carries the position from one to the next.
    const int piece = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX / 2));
    int written = 0;
    if (EVP_EncryptUpdate(context_.get(), out.data(), &written, out.data(), piece) != 1 ||
        written != piece) {
      fatal("ChaCha20: OpenSSL refused to produce the keystream");
    }
    out = out.subspan(static_cast<std::size_t>(piece));
  }
}

}  // namespace vornek::memory::zarn
