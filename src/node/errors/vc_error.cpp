#include "node/errors/vc_error.hpp"

#include <array>
#include <string_view>

#include "audio/vc/vc_error.hpp"

namespace vornek::node::errors {

namespace {

using VcKind = audio::vc::VcError::Kind;

// The class of each kind, in the kinds' order.
constexpr std::array<std::string_view, 6> kVcErrorClasses = {
    "VcEngineNotAvailableError",  // EngineNotAvailable
    "VcModelLoadError",           // ModelLoad
    "VcConversionError",          // Conversion
    "VcVoiceNotFoundError",       // VoiceNotFound
    "VcUnsupportedError",         // Unsupported
    "VcIoError",                  // Io
};
static_assert(static_cast<std::size_t>(VcKind::Io) + 1 == kVcErrorClasses.size());

}  // namespace

napi::Error vc_error_to_napi(const audio::vc::VcError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = kVcErrorClasses[static_cast<std::size_t>(error.kind())];
  return out;
}

}  // namespace vornek::node::errors
