#pragma once
// UUIDs: random (version 4) ones for the engine's identifiers, and parsing of the four text
// forms in use: simple (32 hex digits), hyphenated (8-4-4-4-12), braced ("{" hyphenated "}")
// and URN ("urn:uuid:" hyphenated). Hex digits may be upper or lower case; output is lower case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vornek::common {

class UuidError {
 public:
  enum class Kind : std::uint8_t {
    invalid_character,     //!< a character that is neither a hex digit nor a hyphen
    invalid_length,        //!< a simple (unhyphenated) form of the wrong length
    invalid_group_count,   //!< hyphens, but not five groups
    invalid_group_length,  //!< five groups, one of the wrong length
    failed,                //!< no more specific reason applies (the text is not UTF-8)
  };

  //! `character` is the offending character (UTF-8, possibly several bytes); `index` its
  //! 1-based byte position in the whole text, counting a "{" or "urn:uuid:" in front.
  static UuidError invalid_character(std::string character, std::size_t index);
  static UuidError invalid_length(std::size_t length);
  static UuidError invalid_group_count(std::size_t count);
  //! `group` counts from 0 for the first group.
  static UuidError invalid_group_length(std::size_t group, std::size_t expected, std::size_t found);
  static UuidError failed() { return UuidError(Kind::failed); }

  Kind kind() const noexcept { return kind_; }
  //! The kind's fixed English message with its values filled in.
  std::string message() const;

  friend bool operator==(const UuidError&, const UuidError&) = default;

 private:
  explicit UuidError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string character_;
  std::size_t a_ = 0;  // index, length, count or group
  std::size_t b_ = 0;  // expected group length
  std::size_t c_ = 0;  // found group length
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  //! The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  //! A random UUID (version 4, RFC 4122 variant) from the system's secure random source, read
  //! in blocks into a per-thread buffer (no system call per id); a forked child refills its own.
  static Uuid new_v4();
  //! Reads any of the four forms.
  static std::expected<Uuid, UuidError> parse(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  //! The version field: 4 for new_v4(), 0 for nil.
  int version() const noexcept { return bytes_[6] >> 4; }
  bool is_nil() const noexcept { return *this == Uuid(); }

  //! Hyphenated: "67e55044-10b1-426f-9247-bb680e5fe0c8".
  std::string to_string() const;
  //! Simple: "67e5504410b1426f9247bb680e5fe0c8".
  std::string to_simple() const;
  //! Braced: "{67e55044-10b1-426f-9247-bb680e5fe0c8}".
  std::string to_braced() const;
  //! URN: "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8".
  std::string to_urn() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace vornek::common
