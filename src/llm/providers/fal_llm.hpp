#pragma once
// The LLM side of fal.ai that needs no network: which route a request goes to, the body sent
// there, and the reading of a route's reply into a ModelResponse. The decoder of the prompt
// routes' event streams is fal_stream.hpp.
//
// Two families of routes: the OpenAI-compatible ones (chat completions, Responses, embeddings)
// take OpenAI-shaped bodies; the prompt ones ("openrouter/router", "fal-ai/any-llm", each also in
// image, audio and video forms and for enterprise accounts) take one flattened prompt text, a
// system prompt and media URLs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/wire/fal.hpp"

namespace vornek::llm {

class LlmError;

//! A fal LLM route.
struct FalLlmEndpoint {
  enum class Kind : std::uint8_t {
    OpenAiChat,
    OpenAiResponses,
    OpenAiEmbeddings,
    OpenRouter,
    AnyLlm,
    Vision,
    Audio,
    Video,
  };
  Kind kind = Kind::OpenAiChat;
  //! Vision, Audio, Video: the "fal-ai/any-llm" family rather than "openrouter/router".
  bool any_llm = false;
  //! OpenRouter, AnyLlm and the three media forms: the enterprise form of the route.
  bool enterprise = false;

  friend bool operator==(const FalLlmEndpoint&, const FalLlmEndpoint&) = default;

  //! The route's path, relative to a base URL ("fal-ai/any-llm/audio/enterprise").
  std::string_view path() const noexcept;
  //! Chat completions, Responses or embeddings: an OpenAI-shaped body and reply.
  bool is_openai_compatible() const noexcept;
  //! The same route as the wire records name it.
  wire::FalLlmEndpoint wire_route() const noexcept;
  //! "OpenAiChat", "AnyLlm", ...: the variant's name as debug texts show it.
  std::string_view kind_name() const noexcept;
};

//! Which media a prompt body carries: the media slot of its route.
enum class FalMediaSlot : std::uint8_t { None, Images, Audio, Video };

//! How a stream's request is made: OpenAI-compatible routes take the chat body with "stream"
//! true; prompt routes take their body at the route's path followed by "/stream".
enum class FalStreamStrategy : std::uint8_t { SseInline, StreamSuffix };

//! What route choice and body building read of a provider.
struct FalLlmRouting {
  FalLlmEndpoint endpoint;  //!< the configured route
  bool auto_route_modality = true;
  std::string model;  //!< the body's model when the request names none
};

namespace fal {

//! The target of every fal event.
inline constexpr const char* kFalTarget = "vornek_llm::providers::fal";

//! The route of one request: a prompt route moves to its video, audio or image form (first that
//! applies) when the conversation carries such media and automatic routing is on; any other
//! route, or routing off, answers the configured one.
FalLlmEndpoint resolve_llm_endpoint(const FalLlmRouting& routing,
                                    std::span<const ChatMessage> messages);

//! The OpenAI-compatible chat body: "model", "messages", and the tools, tool choice and
//! settings the request has.
codec::JsonValue build_chat_body(const FalLlmRouting& routing, const ModelRequest& request);

//! The prompt body: the conversation flattened into "prompt" and "system_prompt", the media
//! URLs of `slot`, and the settings. Media that cannot travel as a URL is dropped (with the
//! content warnings for handles and other providers' files).
codec::JsonValue build_any_llm_body(std::string_view default_model, const ModelRequest& request,
                                    FalMediaSlot slot);

//! The body sent to `endpoint` for a completion.
codec::JsonValue build_llm_body(const FalLlmRouting& routing, const ModelRequest& request,
                                const FalLlmEndpoint& endpoint);

//! A route's reply as a ModelResponse, `configured_model` standing in for a reply without one.
//! Usage, when the reply has it; never cost or timing.
std::expected<ModelResponse, LlmError> parse_chat_response(std::string_view configured_model,
                                                           const FalLlmEndpoint& endpoint,
                                                           codec::JsonValue reply);

}  // namespace fal

}  // namespace vornek::llm
