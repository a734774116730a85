#pragma once
// The speech request a `textToSpeech` member reads and the audio result every speech, music or
// sound-effect member resolves with, whichever provider made the audio.

#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/compute/compute_requests.hpp"
#include "llm/media/media_results.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"
#include "napi/callback.hpp"
#include "node/types/result_lists.hpp"

namespace vornek::node::providers {

//! `text` (required), `voice`, `voiceUrl`, `language`, `speed`, `model`, `parameters`.
struct JsSpeechRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> voice_url;
  std::optional<std::string> language;
  std::optional<double> speed;
  std::optional<std::string> model;
  std::optional<events::OwnedJson> parameters;

  //! Reads the keys in that order; "Missing field `text`" when it is absent, a bad value fails
  //! with its conversion error and " on JsSpeechRequest.{key}".
  static napi::Result<JsSpeechRequest> from_napi_value(napi_env env, napi_value value);

  //! The speed narrowed to a 32-bit float; absent parameters become JSON null.
  llm::SpeechRequest into_request() &&;
};

//! {audio, timing, metadata} always, then cost and usage when known, then audioSeconds.
struct JsAudioResult {
  std::vector<types::JsGeneratedAudio> audio;
  llm::RequestTiming timing;
  events::OwnedJson metadata;
  std::optional<double> cost;
  std::optional<llm::TokenUsage> usage;
  double audio_seconds = 0;

  //! Each clip's media type becomes its MIME text; cannot fail.
  static JsAudioResult from_audio_result(llm::AudioResult result);
};

}  // namespace vornek::node::providers

namespace vornek::napi {

template <>
struct ToNapiValue<node::providers::JsAudioResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::providers::JsAudioResult result);
};

}  // namespace vornek::napi
