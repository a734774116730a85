/*
 * Turns a failure's kind and payload into its final text, and admits tensor failures as
 * conversions.
 */
#include "audio/vc/vc_error.hpp"

#include <array>

namespace vornek::audio::vc {
namespace {

// message() indexes this by Kind's numeric value, so entries must follow the enumerators' order.
constexpr std::array<const char*, 6> kVcErrorPrefixes{
    "voice-conversion engine not available: ",
    "model load failed: ",
    "voice conversion failed: ",
    "target voice not found: ",
    "capability not supported: ",
    "io: ",
};

}  // namespace

VcError VcError::tensor(const tensor::TensorError& error) {
  return conversion(std::string(kVcTensorLibraryName) + ": " + error.message());
}

std::string VcError::message() const {
  return kVcErrorPrefixes[static_cast<std::size_t>(kind_)] + text_;
}

}  // namespace vornek::audio::vc
