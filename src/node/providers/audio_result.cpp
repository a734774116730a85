#include "node/providers/audio_result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/media_values.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::providers {

napi::Result<napi_value> audio_result_to_js_object(napi_env env, const llm::AudioResult& result) {
  std::vector<napi::RawValue> clips;
  clips.reserve(result.audio.size());
  for (const llm::GeneratedAudio& clip : result.audio) {
    VORNEK_TRY_VALUE(media, types::media_output_to_js_object(env, clip.media));
    std::optional<double> duration;
    if (clip.duration_seconds) duration = static_cast<double>(*clip.duration_seconds);
    std::optional<std::uint32_t> channels;
    if (clip.channels) channels = *clip.channels;
    napi::ResultObject item(env);
    item.required("media", napi::RawValue{*media});
    item.optional("durationSeconds", duration)
        .optional("sampleRate", clip.sample_rate)
        .optional("channels", channels);
    VORNEK_TRY_VALUE(object, item.finish());
    clips.push_back(napi::RawValue{*object});
  }
  VORNEK_TRY_VALUE(timing, types::request_timing_to_js_object(env, result.timing));
  std::optional<napi::RawValue> usage;
  if (result.usage) {
    VORNEK_TRY_VALUE(object, types::token_usage_to_js_object(env, *result.usage));
    usage = napi::RawValue{*object};
  }
  napi::ResultObject out(env);
  out.required("audio", std::move(clips))
      .required("timing", napi::RawValue{*timing})
      .required("metadata", result.metadata.get());
  out.optional("cost", result.cost)
      .optional("usage", usage)
      .optional("audioSeconds", std::optional<double>(result.audio_seconds));
  return out.finish();
}

}  // namespace vornek::node::providers
