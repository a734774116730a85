#pragma once
// Music back-end errors as binding errors: each kind becomes its JavaScript class under
// MusicError, and the tensor-library kind is MusicCandleError.

#include "napi/error.hpp"

namespace vornek::audio::music {
class MusicError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's display text and the kind's class: MusicEngineNotAvailableError,
//! MusicNotYetImplementedError, MusicHfHubError, MusicIoError, MusicCandleError,
//! MusicInvalidInputError or MusicError. No properties of its own.
napi::Error music_error_to_napi(const audio::music::MusicError& error);

}  // namespace vornek::node::errors
