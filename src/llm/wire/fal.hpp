#pragma once
// The records in which fal.ai answers: its queue API (a submit, a status), its storage API (an
// upload initiation), the result documents of its media jobs, and the replies of its LLM routes.
// They are only read, never written back. Keys a record does not declare are skipped with their
// values; every reader yields the whole record or one CodecError.
//
// The queue and storage answers are read from the bytes of a whole body, and their failures
// carry the line and column where reading stopped. The media results and LLM replies are read
// from a JsonValue the caller has already parsed, so their failures carry no position; such a
// value holds each key once, so only the two names of one field can collide there.
//
// The field tables are in fal_codec.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/wire/oai_tool_call.hpp"

namespace vornek::llm::wire {

// Queue and storage answers, read from body bytes.

//! The answer to a queue submit.
struct FalQueueSubmitResponse {
  std::string request_id;
  std::optional<std::string> response_url;
  std::optional<std::string> status_url;
  std::optional<std::string> cancel_url;

  static std::expected<FalQueueSubmitResponse, codec::CodecError> from_slice(std::string_view body);
};

//! Timing reported inside a status.
struct FalMetrics {
  std::optional<double> inference_time;  //!< seconds
};

//! The answer to a queue status request.
struct FalStatusResponse {
  std::string status;  //!< the queue state as fal.ai words it, taken as sent
  std::optional<std::string> error;
  std::optional<FalMetrics> metrics;
  std::optional<std::uint32_t> queue_position;
  std::optional<std::string> response_url;

  static std::expected<FalStatusResponse, codec::CodecError> from_slice(std::string_view body);
};

//! The storage API's answer to an upload initiation.
struct InitiateResponse {
  std::string upload_url;
  std::string file_url;

  static std::expected<InitiateResponse, codec::CodecError> from_slice(std::string_view body);
};

// Media results, read from a job's result document.

//! One generated or processed image.
struct FalImage {
  std::optional<std::string> url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> content_type;  //!< a MIME type

  //! Reads an array of images; the first bad element fails the whole list.
  static std::expected<std::vector<FalImage>, codec::CodecError> list_from_value(
      codec::JsonValue value);
};

//! The result of an image-generation job.
struct FalImageOutput {
  std::vector<FalImage> images;  //!< empty when the key is missing

  static std::expected<FalImageOutput, codec::CodecError> from_value(codec::JsonValue value);
};

//! The result of an upscaling or background-removal job.
struct FalUpscaleOutput {
  FalImage image;

  static std::expected<FalUpscaleOutput, codec::CodecError> from_value(codec::JsonValue value);
};

// LLM replies, read from a parsed body.

struct FalOpenAiCompletionDetails {
  std::uint32_t reasoning_tokens = 0;
};

//! Token counts, shared by the chat and the Responses replies, which name the first two counts
//! differently: the Responses form says `input_tokens` and `output_tokens`.
struct FalOpenAiUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<FalOpenAiCompletionDetails> completion_tokens_details;
};

//! Any object is a message, the empty one included; `role` is not read.
struct FalOpenAiChatMessage {
  std::optional<std::string> content;  //!< text only: a list of content parts is refused
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
};

struct FalOpenAiChatChoice {
  FalOpenAiChatMessage message;
  std::optional<std::string> finish_reason;
};

//! The reply of the chat-completions route. An empty `choices` list is accepted here; the
//! provider refuses it.
struct FalOpenAiChatResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<FalOpenAiChatChoice> choices;
  std::optional<FalOpenAiUsage> usage;
};

//! The reply of the Responses route. The items of `output` are kept as given, unchecked: the
//! provider takes the texts it knows out of them and ignores the rest.
struct FalOpenAiResponsesResponse {
  std::vector<events::OwnedJson> output;
  std::optional<FalOpenAiUsage> usage;
};

//! The reply of the prompt-string routes. A reply may carry both `output` and `error`; the
//! caller decides.
struct FalLlmResponse {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<bool> partial;
};

//! The routes of fal's LLM requests. Router and prompt-string routes each come plain and in
//! vision, audio and video forms, every one of them also for enterprise accounts.
enum class FalLlmEndpoint : std::uint8_t {
  ChatCompletions,
  Responses,
  Embeddings,
  Router,
  RouterEnterprise,
  RouterVision,
  RouterVisionEnterprise,
  RouterAudio,
  RouterAudioEnterprise,
  RouterVideo,
  RouterVideoEnterprise,
  PromptString,
  PromptStringEnterprise,
  PromptStringVision,
  PromptStringVisionEnterprise,
  PromptStringAudio,
  PromptStringAudioEnterprise,
  PromptStringVideo,
  PromptStringVideoEnterprise,
};

//! The route's path under the fal base URL ("openrouter/router/vision").
std::string_view fal_llm_path(FalLlmEndpoint endpoint) noexcept;

//! A reply of an LLM route, as the record its route answers with; the alternatives are in the
//! order of FalLlmReplyKind.
using FalLlmReply = std::variant<FalOpenAiChatResponse, FalOpenAiResponsesResponse, FalLlmResponse>;

enum class FalLlmReplyKind : std::uint8_t { OpenAiChat, OpenAiResponses, PromptString };

//! The record a route answers with. A completion sent to the embeddings route is answered as a
//! chat completion.
FalLlmReplyKind fal_llm_reply_kind(FalLlmEndpoint endpoint) noexcept;

//! Reads the reply of a request sent to `endpoint`, once, as the record of its route: a reply
//! that does not fit is not tried as another record.
std::expected<FalLlmReply, codec::CodecError> read_fal_llm_reply(FalLlmEndpoint endpoint,
                                                                 codec::JsonValue reply);

}  // namespace vornek::llm::wire
