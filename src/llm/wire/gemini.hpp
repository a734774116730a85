#pragma once
// The replies of the Gemini HTTP API as its provider and files store read them: a
// generateContent reply (also each event of a streamed one) and the Files API's answer to an
// upload. The records are only read. Gemini's keys are camelCase; the fields here hold them
// under snake_case names, in the order in which the array form of a record lists them. Nearly
// every key may be missing or null, but a value of the wrong JSON type fails the whole reply.
// Their codec tables are in gemini_codec.hpp.
//
// This header brings in nlohmann/json.hpp: a function call's arguments are a JSON value held by
// value. Only the Gemini provider and files store include it, and they work on JSON themselves.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "llm/token_usage.hpp"
#include "llm/wire/wire_read.hpp"

namespace vornek::llm::wire {

// ---------------------------------------------------------------------------------------------
// generateContent

struct GeminiFunctionCall {
  std::string name;
  std::optional<codec::JsonValue> args;  //!< any JSON value; null reads as none
};

//! A part may carry any of its fields, or none.
struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  bool thought = false;  //!< the text is the model's reasoning
  std::optional<std::string> thought_signature;
};

struct GeminiContent {
  std::optional<std::vector<GeminiPart>> parts;  //!< a missing list is none, not empty
  std::optional<std::string> role;
};

struct GroundingWeb {
  std::string uri;
  std::optional<std::string> title;
};

struct GroundingChunk {
  std::optional<GroundingWeb> web;
};

struct GroundingMetadata {
  std::vector<std::string> web_search_queries;
  std::vector<GroundingChunk> grounding_chunks;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;  //!< the API's reason text as sent
  std::optional<GroundingMetadata> grounding_metadata;
};

struct GeminiUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> total_token_count;

  //! Prompt, completion (the candidates' count) and total; a missing count is 0.
  TokenUsage token_usage() const {
    return {.prompt_tokens = prompt_token_count.value_or(0),
            .completion_tokens = candidates_token_count.value_or(0),
            .total_tokens = total_token_count.value_or(0)};
  }
};

struct GeminiResponse {
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
  std::optional<std::string> model_version;

  //! Reads one whole reply body.
  static WireRead<GeminiResponse> from_slice(std::span<const std::uint8_t> body);
  //! Reads the text of one stream event's data payload, by the same rules.
  static WireRead<GeminiResponse> from_str(std::string_view payload);
};

// ---------------------------------------------------------------------------------------------
// Files API upload answer

struct GeminiFile {
  std::optional<std::string> name;  //!< the API's resource name
  std::optional<std::string> uri;   //!< what later requests name the file by
  std::optional<std::string> mime_type;
  std::optional<std::string> size_bytes;  //!< a decimal number, sent as a JSON string
  std::optional<std::string> display_name;

  //! `size_bytes` as a number: an optional '+', then decimal digits that fit 64 bits. None when
  //! it is missing or any other text (empty, a minus sign, a fraction, letters).
  std::optional<std::uint64_t> size() const;
};

struct UploadEnvelope {
  GeminiFile file;

  //! Reads one whole answer body.
  static WireRead<UploadEnvelope> from_slice(std::span<const std::uint8_t> body);
};

}  // namespace vornek::llm::wire
