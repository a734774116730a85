#pragma once
// The audio result of speech, music and sound-effect operations as a plain JavaScript object:
// {audio, timing, metadata} defined together, then cost and usage when set and audioSeconds.
// Each clip is {media, and durationSeconds, sampleRate, channels when set}, its media type
// written as a MIME text.

#include <utility>

#include "llm/media/media_results.hpp"
#include "napi/error.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::providers {

napi::Result<napi_value> audio_result_to_js_object(napi_env env, llm::AudioResult result);

//! An audio result on its way to the JavaScript thread, written by audio_result_to_js_object.
struct AudioResultValue {
  llm::AudioResult result;
};

}  // namespace vornek::node::providers

namespace vornek::napi {

template <>
struct ToNapiValue<node::providers::AudioResultValue> {
  static Result<napi_value> to_napi_value(napi_env env, node::providers::AudioResultValue value) {
    return node::providers::audio_result_to_js_object(env, std::move(value.result));
  }
};

}  // namespace vornek::napi
