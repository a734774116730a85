/*
 * Builds the text of a failure by switching on its kind and reading only the fields that kind
 * uses; the rest keep their defaults and are ignored.
 */
#include "memory/zarn/zarn_error.hpp"

#include <fmt/format.h>

namespace vornek::memory::zarn {

std::string ZarnError::message() const {
  switch (kind) {
    case Kind::InvalidDimension:
      // A 10-component embedding given to encode reads "got 10, expected range (64, 2048)"; encode
      // accepts both bounds themselves.
      return fmt::format("Invalid dimension: got {}, expected range ({}, {})", got, low, high);
    case Kind::InvalidValue: return "Invalid embedding value (NaN or Inf detected)";
    case Kind::InvalidEncoding: return "Invalid base32hex encoding";
    case Kind::InvalidHeader: return "Invalid ID header";
    case Kind::HammingRadiusTooLarge:
      return fmt::format("Hamming radius too large: {} (max 3)", radius);
    case Kind::ProfileMismatch:
      return fmt::format("Profile mismatch: expected {}, got {}", text, got_text);
    case Kind::TransformNotFound: return fmt::format("Transform not found: ID {}", transform);
    case Kind::DecodingNotSupported: return "Decoding not supported for this profile type";
    case Kind::InvalidPrecision: return "Invalid precision: " + text;
    case Kind::ProjectionError: return "Projection error: " + text;
    case Kind::InsufficientData:
      return fmt::format("Insufficient data: expected {} bytes, got {}", low, got);
    case Kind::InvalidMetadata: return "Invalid metadata in header: " + text;
  }
  // Reached only if kind holds a value outside the enumerators, since each named one returns
  // above.
  return "Invalid ID header";
}

}  // namespace vornek::memory::zarn
