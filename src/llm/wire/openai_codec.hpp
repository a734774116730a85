/*
 * Gives the codec one constexpr table per reply record, found by overload on a std::type_identity
 * tag, which carries the type without needing an object. A table pairs JSON keys with members in
 * the order of the array form, so moving an entry changes how an array is read. Nested records are
 * decoded through their own tables: a chat reply goes from OaiResponse through OaiChoice and
 * OaiMessage to the tool calls, whose tables come from oai_tool_call_codec.hpp.
 */
#pragma once
// The record-codec tables of the OpenAI-family replies (openai.hpp), for their readers and for
// code that shows a decoded reply as JSON text. Brings in codec/record.hpp.
//
// The marks follow what each key may be. `optional`: null or a missing key gives none, but the
// array form must still hold the element. `defaulted`: the key may be missing, and so may the
// element at the end of the array form; for a list or a count null is then a wrong type.

#include <string>
#include <type_traits>

#include "codec/record.hpp"
#include "llm/wire/oai_tool_call_codec.hpp"
#include "llm/wire/openai.hpp"

namespace vornek::llm::wire {

// The array form ["hi"] is complete, since the four entries after content may be absent, but []
// fails for want of the content element.
constexpr auto codec_record(std::type_identity<OaiMessage>) {
  using namespace codec::fields;
  return record("OaiMessage", optional("content", &OaiMessage::content),
                defaulted("tool_calls", &OaiMessage::tool_calls),
                defaulted("reasoning", &OaiMessage::reasoning),
                defaulted("reasoning_content", &OaiMessage::reasoning_content),
                defaulted("citations", &OaiMessage::citations));
}

// The array form needs both elements: a choice without a finish reason must still carry null in
// second place.
constexpr auto codec_record(std::type_identity<OaiChoice>) {
  using namespace codec::fields;
  return record("OaiChoice", field("message", &OaiChoice::message),
                optional("finish_reason", &OaiChoice::finish_reason));
}

constexpr auto codec_record(std::type_identity<OaiCompletionTokensDetails>) {
  using namespace codec::fields;
  return record("OaiCompletionTokensDetails",
                defaulted("reasoning_tokens", &OaiCompletionTokensDetails::reasoning_tokens));
}

// The three counts must be present. The details come last and may be left out, so [5,7,12] reads,
// and token_usage() then reports 0 reasoning tokens.
constexpr auto codec_record(std::type_identity<OaiUsage>) {
  using namespace codec::fields;
  return record("OaiUsage", field("prompt_tokens", &OaiUsage::prompt_tokens),
                field("completion_tokens", &OaiUsage::completion_tokens),
                field("total_tokens", &OaiUsage::total_tokens),
                defaulted("completion_tokens_details", &OaiUsage::completion_tokens_details));
}

constexpr auto codec_record(std::type_identity<OaiResponse>) {
  using namespace codec::fields;
  return record("OaiResponse", field("choices", &OaiResponse::choices),
                field("model", &OaiResponse::model), optional("usage", &OaiResponse::usage));
}

constexpr auto codec_record(std::type_identity<OaiStreamFunction>) {
  using namespace codec::fields;
  return record("OaiStreamFunction", optional("name", &OaiStreamFunction::name),
                optional("arguments", &OaiStreamFunction::arguments));
}

// A later fragment may carry nothing but an index and a piece of the arguments; the id and the
// function's name then stay none, which differs from an empty string.
constexpr auto codec_record(std::type_identity<OaiStreamToolCall>) {
  using namespace codec::fields;
  return record("OaiStreamToolCall", optional("index", &OaiStreamToolCall::index),
                optional("id", &OaiStreamToolCall::id),
                optional("function", &OaiStreamToolCall::function));
}

// The order of the two reasoning keys matters in the array form: in [null,[],"x"] the "x" lands in
// reasoning_content here, but in reasoning for OaiMessage.
constexpr auto codec_record(std::type_identity<OaiStreamDelta>) {
  using namespace codec::fields;
  return record("OaiStreamDelta", optional("content", &OaiStreamDelta::content),
                defaulted("tool_calls", &OaiStreamDelta::tool_calls),
                defaulted("reasoning_content", &OaiStreamDelta::reasoning_content),
                defaulted("reasoning", &OaiStreamDelta::reasoning),
                defaulted("citations", &OaiStreamDelta::citations));
}

// The delta key is required but may hold an empty object, so {"delta":{},"finish_reason":"stop"}
// reads.
constexpr auto codec_record(std::type_identity<OaiStreamChoice>) {
  using namespace codec::fields;
  return record("OaiStreamChoice", field("delta", &OaiStreamChoice::delta),
                optional("finish_reason", &OaiStreamChoice::finish_reason));
}

// Unlike OaiResponse, a chunk reads without a model. The choices key must be there, though its
// list may be empty.
constexpr auto codec_record(std::type_identity<OaiStreamChunk>) {
  using namespace codec::fields;
  return record("OaiStreamChunk", field("choices", &OaiStreamChunk::choices),
                optional("model", &OaiStreamChunk::model));
}

// The record's name comes from Names, so both name sets share this table and differ in the name a
// failure shows.
template <class Names>
constexpr auto codec_record(std::type_identity<EmbeddingData<Names>>) {
  using namespace codec::fields;
  return record(Names::data, field("embedding", &EmbeddingData<Names>::embedding),
                field("index", &EmbeddingData<Names>::index));
}

template <class Names>
constexpr auto codec_record(std::type_identity<EmbeddingUsage<Names>>) {
  using namespace codec::fields;
  return record(Names::usage, field("prompt_tokens", &EmbeddingUsage<Names>::prompt_tokens),
                field("total_tokens", &EmbeddingUsage<Names>::total_tokens));
}

template <class Names>
constexpr auto codec_record(std::type_identity<EmbeddingResponse<Names>>) {
  using namespace codec::fields;
  return record(Names::response, field("data", &EmbeddingResponse<Names>::data),
                field("model", &EmbeddingResponse<Names>::model),
                optional("usage", &EmbeddingResponse<Names>::usage));
}

}  // namespace vornek::llm::wire
