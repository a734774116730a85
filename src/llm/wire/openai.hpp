#pragma once
// The replies of the OpenAI-family HTTP APIs (OpenAI, Azure OpenAI and the vendors that answer
// in the same shape) as the providers read them: a whole chat completion, one chunk of a
// streamed completion, and the embeddings reply. The records are only read. Unknown keys are
// skipped, so a vendor's extra keys never fail a reply; a value of the wrong JSON type does.
//
// Each record holds its keys under the same snake_case names, in the order in which the array
// form of a record lists them. Their codec tables are in openai_codec.hpp.
//
// This header brings in nlohmann/json.hpp: citations are JSON values held by value. Only the
// providers that read these replies include it, and they work on JSON themselves.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "codec/usize.hpp"
#include "llm/token_usage.hpp"
#include "llm/wire/oai_tool_call.hpp"
#include "llm/wire/wire_read.hpp"

namespace vornek::llm::wire {

using codec::JsonValue;

// ---------------------------------------------------------------------------------------------
// Chat completion

struct OaiMessage {
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;  //!< some vendors' key for the same text
  std::vector<JsonValue> citations;              //!< each element as sent, of any JSON type
};

struct OaiChoice {
  OaiMessage message;
  std::optional<std::string> finish_reason;
};

struct OaiCompletionTokensDetails {
  std::uint32_t reasoning_tokens = 0;
};

struct OaiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<OaiCompletionTokensDetails> completion_tokens_details;

  //! The three counts, and the reasoning count of the details (0 without them).
  TokenUsage token_usage() const {
    return {.prompt_tokens = prompt_tokens,
            .completion_tokens = completion_tokens,
            .total_tokens = total_tokens,
            .reasoning_tokens =
                completion_tokens_details ? completion_tokens_details->reasoning_tokens : 0};
  }
};

//! A whole chat completion reply. An empty `choices` list reads; callers decide what it means.
struct OaiResponse {
  std::vector<OaiChoice> choices;
  std::string model;
  std::optional<OaiUsage> usage;

  //! Reads one whole reply body.
  static WireRead<OaiResponse> from_slice(std::span<const std::uint8_t> body);
};

// ---------------------------------------------------------------------------------------------
// Chat stream chunk: every field of a tool-call fragment may be missing, since a vendor sends a
// call's id and name once and its arguments in pieces.

struct OaiStreamFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct OaiStreamToolCall {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<OaiStreamFunction> function;
};

//! The keys of OaiMessage, but reasoning_content comes before reasoning in the array form.
struct OaiStreamDelta {
  std::optional<std::string> content;
  std::vector<OaiStreamToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<JsonValue> citations;
};

struct OaiStreamChoice {
  OaiStreamDelta delta;
  std::optional<std::string> finish_reason;
};

struct OaiStreamChunk {
  std::vector<OaiStreamChoice> choices;
  std::optional<std::string> model;

  //! Reads the text of one event's data payload ("[DONE]" is the caller's to recognise).
  static WireRead<OaiStreamChunk> from_str(std::string_view payload);
};

// ---------------------------------------------------------------------------------------------
// Embeddings. OpenAI's embedding model and the compatible vendors' read the same reply shape
// under two sets of record names, which show only in failure messages; each name set is one
// instance of the templates below.

template <class Names>
struct EmbeddingData {
  std::vector<float> embedding;  //!< numbers beyond the f32 range are infinities of their sign
  codec::Usize index;  //!< the position of the vector among the request's inputs
};

template <class Names>
struct EmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;

  //! The prompt and total counts; the others stay 0.
  TokenUsage token_usage() const {
    return {.prompt_tokens = prompt_tokens, .total_tokens = total_tokens};
  }
};

//! The entries of `data` keep the body's order: sorting by `index` is the caller's business.
template <class Names>
struct EmbeddingResponse {
  std::vector<EmbeddingData<Names>> data;
  std::string model;
  std::optional<EmbeddingUsage<Names>> usage;

  //! Reads one whole reply body.
  static WireRead<EmbeddingResponse> from_slice(std::span<const std::uint8_t> body);
  //! The same, with the body's float lists already read (TextReader::pre_read_floats).
  static WireRead<EmbeddingResponse> from_slice(std::span<const std::uint8_t> body,
                                                const codec::PreReadFloats& pre_read);
};

struct OaiEmbeddingNames {
  static constexpr std::string_view response = "OaiEmbeddingResponse";
  static constexpr std::string_view data = "OaiEmbeddingData";
  static constexpr std::string_view usage = "OaiEmbeddingUsage";
};
struct OaiCompatEmbeddingNames {
  static constexpr std::string_view response = "OaiCompatEmbeddingResponse";
  static constexpr std::string_view data = "OaiCompatEmbeddingData";
  static constexpr std::string_view usage = "OaiCompatEmbeddingUsage";
};

using OaiEmbeddingResponse = EmbeddingResponse<OaiEmbeddingNames>;
using OaiEmbeddingData = EmbeddingData<OaiEmbeddingNames>;
using OaiEmbeddingUsage = EmbeddingUsage<OaiEmbeddingNames>;
using OaiCompatEmbeddingResponse = EmbeddingResponse<OaiCompatEmbeddingNames>;
using OaiCompatEmbeddingData = EmbeddingData<OaiCompatEmbeddingNames>;
using OaiCompatEmbeddingUsage = EmbeddingUsage<OaiCompatEmbeddingNames>;

extern template struct EmbeddingResponse<OaiEmbeddingNames>;
extern template struct EmbeddingResponse<OaiCompatEmbeddingNames>;

}  // namespace vornek::llm::wire
