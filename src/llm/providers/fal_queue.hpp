#pragma once
// The client of fal.ai's job queue: submit a JSON input to an endpoint, ask for the request's
// status once per poll interval until it completes, fetch the result document. Nothing is kept
// between calls: a job is its request id and the endpoint it was submitted to.
//
// Every request carries the key ("Authorization: Key ..."). The status and result URLs that a
// submission reply names are followed only when they lie under the queue base URL (same scheme,
// host, port, no user information, a path below the base path); otherwise the URLs built from
// the base are used, so that the key reaches no host the user did not configure.
//
// Whole replies are read up to kMaxJsonReplyBytes; a longer one fails rather than filling
// memory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "common/secret_string.hpp"
#include "events/owned_json.hpp"
#include "llm/http/http_method.hpp"
#include "llm/http/http_request.hpp"
#include "llm/http/http_response.hpp"
#include "llm/http/http_streaming_response.hpp"
#include "llm/request_timing.hpp"
#include "llm/wire/fal.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class HttpClient;
class LlmError;

//! What a queue exchange needs of its provider or embedding model.
struct FalQueueAccess {
  common::SecretString api_key;
  std::string queue_base_url;  //!< no trailing "/" expected; "/" and the model follow it
  std::shared_ptr<HttpClient> http;
};

//! A completed poll loop.
struct FalPollOutcome {
  events::OwnedJson output;    //!< the result document
  events::OwnedJson metadata;  //!< the final status reply as an object
  RequestTiming timing;
};

//! The output and timing of a queued run.
struct FalQueuedOutput {
  events::OwnedJson output;
  RequestTiming timing;
};

namespace fal {

//! The longest whole JSON reply read (64 MiB).
inline constexpr std::size_t kMaxJsonReplyBytes = 64u * 1024u * 1024u;

//! The default queue and direct-run hosts, and the poll interval of queued LLM calls.
inline constexpr std::string_view kQueueBaseUrl = "https://queue.fal.run";
inline constexpr std::string_view kDirectBaseUrl = "https://fal.run";
inline constexpr std::chrono::milliseconds kDefaultPollInterval{1000};

//! A request with ("Authorization", "Key " + key) after any headers it has. Fails without
//! sending when the key holds a byte no header value may hold (its text names no value).
std::expected<HttpRequest, LlmError> authorized(const common::SecretString& key,
                                                HttpRequest request);

//! `url` as the value of a query parameter, escaped only where it would otherwise end or
//! split the parameter: space, '"', '#', '%', '&', '+', '<', '>', control and non-ASCII bytes
//! become %XX; everything else stays byte for byte.
std::string webhook_query_value(std::string_view url);

//! Reads the whole body of `head`, failing once more than `limit` bytes arrived.
runtime::Awaitable<std::expected<HttpResponse, LlmError>> read_bounded(HttpStreamingResponse head,
                                                                       std::size_t limit);

//! Sends `request` and reads its whole body, failing once more than `limit` bytes arrived.
runtime::Awaitable<std::expected<HttpResponse, LlmError>> send_bounded(
    std::shared_ptr<HttpClient> http, HttpRequest request, std::size_t limit);

//! The error of a queue reply outside 200..299: 401 authentication, 429 rate limit, the
//! provider HTTP error (endpoint `url`) for anything else.
LlmError queue_status_error(std::string url, const HttpResponse& response);

//! `model` as a queue path: refused (invalid input) when it holds "?" or "#" or a segment "."
//! or "..", which would move the request off the model's own URLs. Every exchange checks it.
std::expected<void, LlmError> check_model_path(std::string_view model);

//! POSTs `input` to the queue URL of `model` ("?fal_webhook=" and the webhook when given).
runtime::Awaitable<std::expected<wire::FalQueueSubmitResponse, LlmError>> submit(
    FalQueueAccess access, std::string model, events::OwnedJson input,
    std::optional<std::string> webhook);

//! GETs the built status URL of the request.
runtime::Awaitable<std::expected<wire::FalStatusResponse, LlmError>> fetch_status(
    FalQueueAccess access, std::string model, std::string request_id);

//! Waits one interval, asks for the status, and so on until "COMPLETED" (then fetches the
//! result) or `max_polls` status requests; a completed job with an error fails.
runtime::Awaitable<std::expected<FalPollOutcome, LlmError>> poll_until_done(
    FalQueueAccess access, std::string model, std::string request_id,
    std::optional<std::string> status_url, std::optional<std::string> response_url,
    std::chrono::nanoseconds interval, std::uint32_t max_polls);

//! Submits without a webhook and polls with the reply's URLs.
runtime::Awaitable<std::expected<FalQueuedOutput, LlmError>> run_queued(
    FalQueueAccess access, std::string model, events::OwnedJson body,
    std::chrono::nanoseconds interval, std::uint32_t max_polls);

//! PUTs the cancel URL; 2xx and 400 (already finished) succeed.
runtime::Awaitable<std::expected<void, LlmError>> cancel(FalQueueAccess access, std::string model,
                                                         std::string request_id);

//! Copies each entry of `parameters`, when it is an object, over `body`'s entry of that key;
//! any other value changes nothing.
void merge_parameters(codec::JsonValue& body, const codec::JsonValue& parameters);

//! The metadata of a final status reply: "status", "error", "metrics", "queue_position",
//! "response_url" (null when absent).
codec::JsonValue status_metadata(const wire::FalStatusResponse& status);

}  // namespace fal

}  // namespace vornek::llm
