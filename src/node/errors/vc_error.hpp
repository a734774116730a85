#pragma once
// Voice-conversion errors as binding errors: each kind becomes its JavaScript class under
// VcError, with the error's display text as the message.

#include "napi/error.hpp"

namespace vornek::audio::vc {
class VcError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's display text and the kind's class: VcEngineNotAvailableError,
//! VcModelLoadError, VcConversionError, VcVoiceNotFoundError, VcUnsupportedError or VcIoError.
napi::Error vc_error_to_napi(const audio::vc::VcError& error);

}  // namespace vornek::node::errors
