#pragma once
// The record-codec tables of the model request, the model response and the stream chunk. It
// brings in nlohmann/json.hpp, and with it the tables of everything these records hold.
//
// A request's optional members are left out when absent, so that what is written holds only
// what was set. A response's and a chunk's lists and a response's metadata are defaulted: a
// reply may leave them out, not give them as null.

#include <type_traits>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/completion_codec.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/media/media_codec.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/token_usage_codec.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<ModelRequest>) {
  using namespace codec::fields;
  using R = ModelRequest;
  return record("ModelRequest", field("messages", &R::messages), field("tools", &R::tools),
                optional("temperature", &R::temperature).omit_when_empty(),
                optional("max_tokens", &R::max_tokens).omit_when_empty(),
                optional("top_p", &R::top_p).omit_when_empty(),
                optional("response_format", &R::response_format).omit_when_empty(),
                optional("model", &R::model).omit_when_empty(),
                optional("modalities", &R::modalities).omit_when_empty(),
                optional("image_config", &R::image_config).omit_when_empty(),
                optional("audio_config", &R::audio_config).omit_when_empty(),
                optional("tool_choice", &R::tool_choice).omit_when_empty());
}

constexpr auto codec_record(std::type_identity<ModelResponse>) {
  using namespace codec::fields;
  using R = ModelResponse;
  return record("ModelResponse", optional("content", &R::content),
                defaulted("tool_calls", &R::tool_calls), optional("reasoning", &R::reasoning),
                defaulted("citations", &R::citations), defaulted("artifacts", &R::artifacts),
                optional("usage", &R::usage), field("model", &R::model),
                optional("finish_reason", &R::finish_reason), optional("cost", &R::cost),
                optional("timing", &R::timing), defaulted("images", &R::images),
                defaulted("audio", &R::audio), defaulted("videos", &R::videos),
                defaulted("metadata", &R::metadata));
}

constexpr auto codec_record(std::type_identity<StreamChunk>) {
  using namespace codec::fields;
  using C = StreamChunk;
  return record(
      "StreamChunk", optional("delta", &C::delta), optional("reasoning_delta", &C::reasoning_delta),
      defaulted("tool_calls", &C::tool_calls), optional("finish_reason", &C::finish_reason),
      defaulted("citations", &C::citations), defaulted("artifacts", &C::artifacts));
}

}  // namespace vornek::llm
