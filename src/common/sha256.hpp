#pragma once
// SHA-256 through OpenSSL.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vornek::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

//! The SHA-256 digest of `bytes`. Never fails: a library that cannot compute it is a broken
//! installation and stops the process.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

//! The digest of bytes that arrive in pieces (a file as it is downloaded): update() with each
//! piece in order, then finish() once. Owned by one thread at a time; movable, not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept : context_(other.context_) {
    other.context_ = nullptr;
  }
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  void update(std::span<const std::uint8_t> bytes);
  //! The digest of everything given so far; the hasher then starts again from nothing.
  Sha256Digest finish();

 private:
  void* context_;  //!< OpenSSL's EVP_MD_CTX, kept out of this header
};

//! The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace vornek::common
