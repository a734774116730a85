#pragma once
// ZarnError: the failures of the Zarn identifier codec, each with its fixed message.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornek::memory::zarn {

struct ZarnError {
  enum class Kind : std::uint8_t {
    InvalidDimension,        //!< "Invalid dimension: got {got}, expected range ({low}, {high})"
    InvalidValue,            //!< "Invalid embedding value (NaN or Inf detected)"
    InvalidEncoding,         //!< "Invalid base32hex encoding"
    InvalidHeader,           //!< "Invalid ID header"
    HammingRadiusTooLarge,   //!< "Hamming radius too large: {radius} (max 3)"
    ProfileMismatch,         //!< "Profile mismatch: expected {expected}, got {got_text}"
    TransformNotFound,       //!< "Transform not found: ID {transform}"
    DecodingNotSupported,    //!< "Decoding not supported for this profile type"
    InvalidPrecision,        //!< "Invalid precision: {text}"
    ProjectionError,         //!< "Projection error: {text}"
    InsufficientData,        //!< "Insufficient data: expected {low} bytes, got {got}"
    InvalidMetadata,         //!< "Invalid metadata in header: {text}"
  };

  Kind kind = Kind::InvalidHeader;
  std::size_t got = 0;         //!< InvalidDimension, InsufficientData
  std::size_t low = 0;         //!< InvalidDimension (range), InsufficientData (expected)
  std::size_t high = 0;        //!< InvalidDimension (range)
  std::uint8_t radius = 0;     //!< HammingRadiusTooLarge
  std::uint16_t transform = 0; //!< TransformNotFound
  std::string text = {};       //!< InvalidPrecision, ProjectionError, InvalidMetadata; ProfileMismatch: expected
  std::string got_text = {};   //!< ProfileMismatch: got

  static ZarnError invalid_dimension(std::size_t got, std::size_t low, std::size_t high) {
    return {.kind = Kind::InvalidDimension, .got = got, .low = low, .high = high};
  }
  static ZarnError of(Kind kind) { return {.kind = kind}; }
  static ZarnError profile_mismatch(std::string expected, std::string got) {
    return {.kind = Kind::ProfileMismatch, .text = std::move(expected), .got_text = std::move(got)};
  }

  //! The kind's message with its values.
  std::string message() const;

  bool operator==(const ZarnError&) const = default;
};

}  // namespace vornek::memory::zarn
