#pragma once
// ModelResponse: what every language model, local or cloud, answers a ModelRequest with: the
// answer text, the tool calls it asks for, reasoning, citations, artifacts, generated media,
// usage, cost and timing, and the provider's extras. StreamChunk: one item of a completion
// stream.
//
// JSON forms (model_records_codec.hpp): objects with the members under their own names, in the
// order below. A response needs only "model"; lists default to empty, `metadata` to null, the
// optional members to none. A chunk needs nothing.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/artifact.hpp"
#include "llm/citation.hpp"
#include "llm/content/tool_call.hpp"
#include "llm/media/generated_media.hpp"
#include "llm/reasoning_trace.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

struct ModelResponse {
  std::optional<std::string> content = {};  //!< the answer text
  std::vector<ToolCall> tool_calls = {};    //!< the calls the model asks for
  std::optional<ReasoningTrace> reasoning = {};
  std::vector<Citation> citations = {};
  std::vector<Artifact> artifacts = {};
  std::optional<TokenUsage> usage = {};
  std::string model;                              //!< the model that answered
  std::optional<std::string> finish_reason = {};  //!< as the provider reports it
  std::optional<double> cost = {};                //!< US dollars, from the pricing registry
  std::optional<RequestTiming> timing = {};
  std::vector<GeneratedImage> images = {};
  std::vector<GeneratedAudio> audio = {};
  std::vector<GeneratedVideo> videos = {};
  events::OwnedJson metadata;  //!< the provider's extras; null when there are none
  friend bool operator==(const ModelResponse&, const ModelResponse&) = default;

  //! Reads a response (a custom provider's reply); unknown members are skipped.
  static std::expected<ModelResponse, codec::CodecError> deserialize(codec::JsonValue value);
};

struct StreamChunk {
  std::optional<std::string> delta = {};            //!< the next piece of answer text
  std::optional<std::string> reasoning_delta = {};  //!< the next piece of reasoning text
  std::vector<ToolCall> tool_calls = {};            //!< tool calls delivered with this chunk
  std::optional<std::string> finish_reason = {};    //!< on the chunk that ends generation
  std::vector<Citation> citations = {};
  std::vector<Artifact> artifacts = {};
  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;

  //! Reads one chunk; unknown members are skipped.
  static std::expected<StreamChunk, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
