#include "node/providers/audio_result.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/try.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::providers {

napi::Result<JsSpeechRequest> JsSpeechRequest::from_napi_value(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsSpeechRequest");
  JsSpeechRequest request;
  VORNEK_TRY_ASSIGN(request.text, read.required<std::string>("text"));
  VORNEK_TRY_ASSIGN(request.voice, read.optional<std::string>("voice"));
  VORNEK_TRY_ASSIGN(request.voice_url, read.optional<std::string>("voiceUrl"));
  VORNEK_TRY_ASSIGN(request.language, read.optional<std::string>("language"));
  VORNEK_TRY_ASSIGN(request.speed, read.optional<double>("speed"));
  VORNEK_TRY_ASSIGN(request.model, read.optional<std::string>("model"));
  VORNEK_TRY_VALUE(parameters, read.optional<napi::JsonValue>("parameters"));
  if (*parameters) request.parameters = events::OwnedJson(std::move(**parameters));
  return request;
}

llm::SpeechRequest JsSpeechRequest::into_request() && {
  llm::SpeechRequest request{.text = std::move(text),
                             .voice = std::move(voice),
                             .voice_url = std::move(voice_url),
                             .language = std::move(language),
                             .model = std::move(model)};
  if (speed) request.speed = static_cast<float>(*speed);
  if (parameters) request.parameters = std::move(*parameters);
  return request;
}

JsAudioResult JsAudioResult::from_audio_result(llm::AudioResult result) {
  return JsAudioResult{.audio = types::JsGeneratedAudio::collect(std::move(result.audio)),
                       .timing = result.timing,
                       .metadata = std::move(result.metadata),
                       .cost = result.cost,
                       .usage = result.usage,
                       .audio_seconds = result.audio_seconds};
}

}  // namespace vornek::node::providers

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::providers::JsAudioResult>::to_napi_value(
    napi_env env, node::providers::JsAudioResult result) {
  VORNEK_TRY_VALUE(timing, node::types::request_timing_to_js_object(env, result.timing));
  ResultObject out(env);
  out.required("audio", std::move(result.audio)).required("metadata", result.metadata.get());
  out.optional("cost", result.cost);
  VORNEK_TRY_VALUE(made, out.finish());
  Object object(env, *made);
  VORNEK_TRY_VALUE(timing_set, object.set_field("timing", *timing));
  if (result.usage) {
    VORNEK_TRY_VALUE(usage, node::types::token_usage_to_js_object(env, *result.usage));
    VORNEK_TRY_VALUE(usage_set, object.set_field("usage", *usage));
  }
  // The native length has no unknown state of its own (0 stands for it), so the key is always
  // written.
  VORNEK_TRY_VALUE(seconds_set, object.set("audioSeconds", result.audio_seconds));
  return object.value();
}

}  // namespace vornek::napi
