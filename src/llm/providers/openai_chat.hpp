#pragma once
// What the OpenAI-family chat providers share: the chat-completions request body, the reading of
// a whole reply into a ModelResponse, and the two exchanges (one-shot and streamed) with the
// status rule applied. The OpenAI, OpenAI-compatible and Azure providers differ only in the
// flavour they pass: the key of the token limit, whose raw tool results they show, and which
// extras of a reply they keep.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "llm/completion_model.hpp"
#include "llm/content/provider_id.hpp"
#include "llm/http/http_request.hpp"
#include "runtime/asio_fwd.hpp"
#include "telemetry/span.hpp"

namespace vornek::llm {

class HttpClient;

struct ChatBodyFlavor {
  std::string_view max_tokens_key;  //!< "max_tokens", or OpenAI's "max_completion_tokens"
  ProviderId tool_results_for;      //!< the provider whose raw tool results are sent as such
};

//! The chat-completions body (keys sorted): "model" (the request's, else `default_model`),
//! "messages", "stream", and each setting the request has.
codec::JsonValue build_chat_body(std::string_view default_model, const ModelRequest& request,
                                 bool stream, const ChatBodyFlavor& flavor);

struct ChatReplyFlavor {
  //! Keep the reasoning text, the citations and the reasoning token count of a reply
  //! (the compatible servers' extras); OpenAI's own provider drops them.
  bool keep_extras = false;
};

//! The ModelResponse of a whole reply body, with its cost when the reply has usage and its
//! model is priced; the invalid-response completion error when the body does not read or has
//! no choices. Only the first choice counts.
std::expected<ModelResponse, LlmError> read_chat_reply(std::string_view body,
                                                       const ChatReplyFlavor& flavor);

//! One call of an OpenAI-family provider: where it goes and how it is reported.
struct ChatCall {
  std::shared_ptr<HttpClient> transport;
  HttpRequest request;     //!< the finished request
  std::string provider;    //!< the provider's name in errors
  std::string auth_text;   //!< the text of a 401
  telemetry::Span span;    //!< the call's span; closed when the exchange ends
  std::chrono::steady_clock::time_point start;
};

//! Sends a one-shot call, maps a failing status, reads the reply and records duration_ms,
//! the token counts and finish_reason on the span.
runtime::Awaitable<std::expected<ModelResponse, LlmError>> run_chat_complete(
    ChatCall call, ChatReplyFlavor flavor);

//! Sends a streamed call and answers an OpenAiSseStream over the body once the status is a
//! success (recording duration_ms), else the status's error without reading the body.
runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> run_chat_stream(
    ChatCall call);

}  // namespace vornek::llm
