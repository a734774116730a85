#pragma once
// AudioChunk as JavaScript receives it: the single argument of every `onChunk` call of the
// music and voice-conversion classes ({samples: Float32Array, isFinal, latencySeconds?}), and
// the threadsafe function that carries it there.

#include <optional>
#include <vector>

#include "napi/error.hpp"
#include "napi/threadsafe_function.hpp"

namespace vornek::node::types {

//! One chunk on its way to `onChunk`. Default-constructible, as the drain barrier's value is.
struct JsAudioChunk {
  std::vector<float> samples;
  std::optional<float> latency_seconds;  //!< the key is set only when there is a value
  bool is_final = false;
};

using AudioChunkFunction = napi::ThreadsafeFunction<JsAudioChunk>;

//! The call's arguments: the chunk as its one object.
napi::Result<std::vector<napi_value>> audio_chunk_arguments(napi_env env, JsAudioChunk& chunk);

}  // namespace vornek::node::types
