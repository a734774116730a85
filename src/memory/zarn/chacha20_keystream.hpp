#pragma once
// ChaCha20Keystream: the raw ChaCha20 keystream of a 32-byte key, block counter from 0, nonce
// zero. OpenSSL does the rounds; its state layout has a 32-bit counter and a 96-bit nonce, which
// with a zero nonce equals the 64-bit counter and 64-bit nonce layout for the first 2^32 blocks
// (256 GiB), far beyond any stream drawn here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace vornek::memory::zarn {

class ChaCha20Keystream {
 public:
  explicit ChaCha20Keystream(const std::array<std::uint8_t, 32>& key);
  ~ChaCha20Keystream();
  ChaCha20Keystream(ChaCha20Keystream&&) noexcept;
  ChaCha20Keystream& operator=(ChaCha20Keystream&&) noexcept;

  //! Fills `out` with the next keystream bytes.
  void fill(std::span<std::uint8_t> out);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> context_;
};

}  // namespace vornek::memory::zarn
