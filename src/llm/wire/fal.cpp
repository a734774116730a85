#include "llm/wire/fal.hpp"

#include <array>

#include "llm/wire/fal_codec.hpp"
#include "llm/wire/wire_read.hpp"

namespace vornek::llm::wire {

namespace {

struct FalLlmRoute {
  std::string_view path;
  FalLlmReplyKind reply;
};

// One row per endpoint, in the enumeration's order.
constexpr std::array<FalLlmRoute, 19> kFalLlmRoutes = {{
    {"openrouter/router/openai/v1/chat/completions", FalLlmReplyKind::OpenAiChat},
    {"openrouter/router/openai/v1/responses", FalLlmReplyKind::OpenAiResponses},
    {"openrouter/router/openai/v1/embeddings", FalLlmReplyKind::OpenAiChat},
    {"openrouter/router", FalLlmReplyKind::PromptString},
    {"openrouter/router/enterprise", FalLlmReplyKind::PromptString},
    {"openrouter/router/vision", FalLlmReplyKind::PromptString},
    {"openrouter/router/vision/enterprise", FalLlmReplyKind::PromptString},
    {"openrouter/router/audio", FalLlmReplyKind::PromptString},
    {"openrouter/router/audio/enterprise", FalLlmReplyKind::PromptString},
    {"openrouter/router/video", FalLlmReplyKind::PromptString},
    {"openrouter/router/video/enterprise", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/enterprise", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/vision", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/vision/enterprise", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/audio", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/audio/enterprise", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/video", FalLlmReplyKind::PromptString},
    {"fal-ai/any-llm/video/enterprise", FalLlmReplyKind::PromptString},
}};
static_assert(kFalLlmRoutes.size() ==
              static_cast<std::size_t>(FalLlmEndpoint::PromptStringVideoEnterprise) + 1);

template <class T>
std::expected<FalLlmReply, codec::CodecError> read_fal_reply_as(codec::JsonValue reply) {
  auto record = codec::from_value<T>(std::move(reply));
  if (!record) return std::unexpected(std::move(record.error()));
  return FalLlmReply(std::in_place_type<T>, std::move(*record));
}

}  // namespace

std::expected<FalQueueSubmitResponse, codec::CodecError> FalQueueSubmitResponse::from_slice(
    std::string_view body) {
  return codec::from_text<FalQueueSubmitResponse>(body, kWireRead);
}

std::expected<FalStatusResponse, codec::CodecError> FalStatusResponse::from_slice(
    std::string_view body) {
  return codec::from_text<FalStatusResponse>(body, kWireRead);
}

std::expected<InitiateResponse, codec::CodecError> InitiateResponse::from_slice(
    std::string_view body) {
  return codec::from_text<InitiateResponse>(body, kWireRead);
}

std::expected<std::vector<FalImage>, codec::CodecError> FalImage::list_from_value(
    codec::JsonValue value) {
  return codec::from_value<std::vector<FalImage>>(std::move(value));
}

std::expected<FalImageOutput, codec::CodecError> FalImageOutput::from_value(
    codec::JsonValue value) {
  return codec::from_value<FalImageOutput>(std::move(value));
}

std::expected<FalUpscaleOutput, codec::CodecError> FalUpscaleOutput::from_value(
    codec::JsonValue value) {
  return codec::from_value<FalUpscaleOutput>(std::move(value));
}

std::string_view fal_llm_path(FalLlmEndpoint endpoint) noexcept {
  return kFalLlmRoutes[static_cast<std::size_t>(endpoint)].path;
}

FalLlmReplyKind fal_llm_reply_kind(FalLlmEndpoint endpoint) noexcept {
  return kFalLlmRoutes[static_cast<std::size_t>(endpoint)].reply;
}

std::expected<FalLlmReply, codec::CodecError> read_fal_llm_reply(FalLlmEndpoint endpoint,
                                                                 codec::JsonValue reply) {
  switch (fal_llm_reply_kind(endpoint)) {
    case FalLlmReplyKind::OpenAiChat:
      return read_fal_reply_as<FalOpenAiChatResponse>(std::move(reply));
    case FalLlmReplyKind::OpenAiResponses:
      return read_fal_reply_as<FalOpenAiResponsesResponse>(std::move(reply));
    case FalLlmReplyKind::PromptString:
      break;
  }
  return read_fal_reply_as<FalLlmResponse>(std::move(reply));
}

}  // namespace vornek::llm::wire
