#pragma once
// The audio result of speech, music and sound-effect operations as a plain JavaScript object:
// {audio, timing, metadata} defined together, then cost and usage when set and audioSeconds.
// Each clip is {media, and durationSeconds, sampleRate, channels when set}, its media type
// written as a MIME text.

#include "llm/media/media_results.hpp"
#include "napi/error.hpp"

namespace vornek::node::providers {

napi::Result<napi_value> audio_result_to_js_object(napi_env env, const llm::AudioResult& result);

}  // namespace vornek::node::providers
