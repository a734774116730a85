/*
 * Turns one native audio chunk into the argument list for a JavaScript callback, a single object.
 */
#include "node/types/audio_chunk.hpp"

#include "common/try.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::types {

napi::Result<std::vector<napi_value>> audio_chunk_arguments(napi_env env, JsAudioChunk& chunk) {
  napi::ResultObject out(env);
  // Moves the samples out, so a chunk can be converted only once.
  out.required("samples", napi::Float32Array(std::move(chunk.samples)))
      .required("isFinal", chunk.is_final);
  // Widened from float to double; an absent latency stays absent.
  std::optional<double> latency;
  if (chunk.latency_seconds) latency = *chunk.latency_seconds;
  out.optional("latencySeconds", latency);
  VORNEK_TRY_VALUE(object, out.finish());
  return std::vector<napi_value>{*object};
}

}  // namespace vornek::node::types
