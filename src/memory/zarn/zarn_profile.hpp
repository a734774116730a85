#pragma once
// ZarnProfile: which kind of Zarn identifier to build, with its settings. The kind's code is
// what the identifier's first header byte records.

#include <cstdint>
#include <optional>
#include <variant>

namespace vornek::memory::zarn {

//! A 128-bit SimHash of the unit-normalised embedding (code 1): the memory's profile.
struct Mini128Profile {
  std::uint64_t seed = 0;
};

//! The settings of the two space-filling-curve profiles: how many leading components, how many
//! bits each, and a transform (none is known, so setting one fails the encoding).
struct CurveSettings {
  std::uint8_t dims = 0;  //!< valid 1 to 32
  std::uint8_t bits = 0;  //!< valid 1 to 16; dims × bits at most 128
  std::optional<std::uint16_t> transform = std::nullopt;  //!< a transform identifier
};

//! Bits of the leading components interleaved (code 2).
struct MortonProfile : CurveSettings {};
//! The Hilbert index of the leading components (code 3).
struct HilbertProfile : CurveSettings {};

//! How a full-vector identifier stores each component, with its header code.
struct Precision {
  enum class Kind : std::uint8_t { F32, F16, Int8, Quantized };
  Kind kind = Kind::F32;
  std::uint8_t bits = 0;  //!< Quantized: bits per component, valid 1 to 32

  //! 0 to 2, or bits + 2 for Quantized.
  std::uint8_t code() const noexcept {
    return kind == Kind::Quantized ? static_cast<std::uint8_t>(bits + 2)
                                   : static_cast<std::uint8_t>(kind);
  }
};

//! Whether a full-vector identifier keeps the dimensions or projects them, with its header code.
struct DimensionMode {
  enum class Kind : std::uint8_t { Preserve, Reduce, Common };
  Kind kind = Kind::Preserve;
  std::uint16_t target = 0;  //!< Reduce, Common: the projected dimension count

  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind); }
};

//! The whole vector at a chosen precision, optionally projected (code 4).
struct FullVectorProfile {
  Precision precision;
  DimensionMode dimension_mode;
  std::uint64_t seed = 0;
};

using ZarnProfile = std::variant<Mini128Profile, MortonProfile, HilbertProfile, FullVectorProfile>;

}  // namespace vornek::memory::zarn
