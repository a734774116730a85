#pragma once
// The field tables of the fal records (fal.hpp) for the record codec. Include it only where
// these records are decoded: it brings in codec/record.hpp.
//
// Field order is the declared order: it decides the array form and which missing field is
// reported first. In the array form only `defaulted` fields may be left off at the end: an
// optional field whose element may be left off is therefore marked `defaulted` (it then holds no
// value), and one whose element must stand, null for no value, is marked `optional`.

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/wire/fal.hpp"
#include "llm/wire/oai_tool_call_codec.hpp"

namespace vornek::llm::wire {

constexpr auto codec_record(std::type_identity<FalQueueSubmitResponse>) {
  using namespace codec::fields;
  using R = FalQueueSubmitResponse;
  return record("FalQueueSubmitResponse", field("request_id", &R::request_id),
                defaulted("response_url", &R::response_url),
                defaulted("status_url", &R::status_url), defaulted("cancel_url", &R::cancel_url));
}

constexpr auto codec_record(std::type_identity<FalMetrics>) {
  using namespace codec::fields;
  return record("FalMetrics", optional("inference_time", &FalMetrics::inference_time));
}

constexpr auto codec_record(std::type_identity<FalStatusResponse>) {
  using namespace codec::fields;
  using R = FalStatusResponse;
  return record("FalStatusResponse", field("status", &R::status), defaulted("error", &R::error),
                defaulted("metrics", &R::metrics), defaulted("queue_position", &R::queue_position),
                defaulted("response_url", &R::response_url));
}

constexpr auto codec_record(std::type_identity<InitiateResponse>) {
  using namespace codec::fields;
  return record("InitiateResponse", field("upload_url", &InitiateResponse::upload_url),
                field("file_url", &InitiateResponse::file_url));
}

constexpr auto codec_record(std::type_identity<FalImage>) {
  using namespace codec::fields;
  return record("FalImage", optional("url", &FalImage::url), defaulted("width", &FalImage::width),
                defaulted("height", &FalImage::height),
                defaulted("content_type", &FalImage::content_type));
}

constexpr auto codec_record(std::type_identity<FalImageOutput>) {
  using namespace codec::fields;
  return record("FalImageOutput", defaulted("images", &FalImageOutput::images));
}

constexpr auto codec_record(std::type_identity<FalUpscaleOutput>) {
  using namespace codec::fields;
  return record("FalUpscaleOutput", field("image", &FalUpscaleOutput::image));
}

constexpr auto codec_record(std::type_identity<FalOpenAiCompletionDetails>) {
  using namespace codec::fields;
  return record("FalOpenAiCompletionDetails",
                defaulted("reasoning_tokens", &FalOpenAiCompletionDetails::reasoning_tokens));
}

constexpr auto codec_record(std::type_identity<FalOpenAiUsage>) {
  using namespace codec::fields;
  using R = FalOpenAiUsage;
  return record("FalOpenAiUsage",
                defaulted("prompt_tokens", &R::prompt_tokens).alias("input_tokens"),
                defaulted("completion_tokens", &R::completion_tokens).alias("output_tokens"),
                defaulted("total_tokens", &R::total_tokens),
                defaulted("completion_tokens_details", &R::completion_tokens_details));
}

constexpr auto codec_record(std::type_identity<FalOpenAiChatMessage>) {
  using namespace codec::fields;
  using R = FalOpenAiChatMessage;
  return record("FalOpenAiChatMessage", defaulted("content", &R::content),
                defaulted("tool_calls", &R::tool_calls),
                defaulted("reasoning_content", &R::reasoning_content),
                defaulted("reasoning", &R::reasoning));
}

constexpr auto codec_record(std::type_identity<FalOpenAiChatChoice>) {
  using namespace codec::fields;
  return record("FalOpenAiChatChoice", field("message", &FalOpenAiChatChoice::message),
                defaulted("finish_reason", &FalOpenAiChatChoice::finish_reason));
}

constexpr auto codec_record(std::type_identity<FalOpenAiChatResponse>) {
  using namespace codec::fields;
  using R = FalOpenAiChatResponse;
  return record("FalOpenAiChatResponse", defaulted("id", &R::id), defaulted("model", &R::model),
                field("choices", &R::choices), defaulted("usage", &R::usage));
}

constexpr auto codec_record(std::type_identity<FalOpenAiResponsesResponse>) {
  using namespace codec::fields;
  return record("FalOpenAiResponsesResponse",
                defaulted("output", &FalOpenAiResponsesResponse::output),
                defaulted("usage", &FalOpenAiResponsesResponse::usage));
}

constexpr auto codec_record(std::type_identity<FalLlmResponse>) {
  using namespace codec::fields;
  return record("FalLlmResponse", optional("output", &FalLlmResponse::output),
                optional("error", &FalLlmResponse::error),
                defaulted("partial", &FalLlmResponse::partial));
}

}  // namespace vornek::llm::wire
