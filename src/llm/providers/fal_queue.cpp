/*
 * Runs jobs on fal's HTTP queue. submit posts the input, poll_until_done asks for the status until
 * the job completes and then fetches the result, and run_queued chains the two; fetch_status and
 * cancel act on a job that was submitted earlier. Requests get their key from authorized, and
 * reply bodies are collected by read_bounded under a size cap. A model path is checked before a
 * URL is built from it, and a URL named by a reply is followed only inside the queue's base URL.
 * Failures travel back as LlmError values in std::expected.
 */
#include "llm/providers/fal_queue.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/percent_encoding.hpp"
#include "llm/compute_error.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/http/url_scope.hpp"
#include "llm/llm_error.hpp"
#include "llm/provider_http_details.hpp"
#include "llm/providers/fal_llm.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm::fal {

using codec::JsonValue;

namespace {

using FalClock = std::chrono::steady_clock;

constexpr std::string_view kFalProvider = "fal";

// Whole milliseconds of `elapsed`, truncated, saturating at the u64 maximum (never negative).
std::uint64_t fal_whole_ms(FalClock::duration elapsed) {
  // The cast drops the fraction, so 1.9 ms counts as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Seconds to whole milliseconds: negative and NaN give 0, 2^64 ms and more the maximum.
std::uint64_t fal_seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negated comparison because NaN fails `ms > 0` too; `ms <= 0` would let it through
  // to the cast.
  if (!(ms > 0)) return 0;
  // This has to come before the cast, since converting a double outside the target's range is
  // undefined behaviour. In range the fraction is dropped: 1.2345 s gives 1234.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::string fal_body_text(const std::vector<std::uint8_t>& body) {
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

// The id comes from the caller's handle: as one encoded segment it cannot step out of the
// job's own URLs (an id of "../x" would otherwise reach another resource with the key).
std::string fal_request_url(const FalQueueAccess& access, std::string_view model,
                            std::string_view request_id, std::string_view tail) {
  // Only the id is encoded. The model goes in as it is because its slashes separate path segments,
  // so callers must have run check_model_path first. Model "a/b", id "x" and tail "/status" give
  // "<base>/a/b/requests/x/status"; an empty tail names the result itself.
  return fmt::format("{}/{}/requests/{}{}", access.queue_base_url, model,
                     common::percent_encode_segment(request_id), tail);
}

// The URL a reply named, when it may be sent the key; else `built`, after one warning.
std::string fal_scoped_url(const FalQueueAccess& access, const std::optional<std::string>& named,
                           std::string built, std::string_view what, std::string_view model,
                           std::string_view request_id) {
  if (!named) return built;
  if (url_within_base(*named, access.queue_base_url)) return *named;
  // The message is chosen by comparing `what` with "status_url"; any other value gets the
  // response_url wording. The rejected URL itself is not logged, and the job goes on with the
  // built one.
  VORNEK_EVENT(telemetry::Level::Warn, kFalTarget,
               what == "status_url" ? "fal: ignoring status_url outside the queue base URL"
                                    : "fal: ignoring response_url outside the queue base URL",
               field("model", std::string(model)), field("request_id", std::string(request_id)));
  return built;
}

// A GET of `url` with the key, classified; `read` decodes a 2xx body.
template <class T, class Read>
runtime::Awaitable<std::expected<T, LlmError>> fal_get(FalQueueAccess access, std::string url,
                                                       Read read) {
  // The request gets a copy of `url`, as the original is still needed for the error when the reply
  // is not a success.
  auto request = authorized(access.api_key, HttpRequest{.method = HttpMethod::Get, .url = url});
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sending = send_bounded(access.http, std::move(*request), kMaxJsonReplyBytes);
  std::expected<HttpResponse, LlmError> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(queue_status_error(std::move(url), *reply));
  co_return read(reply->body);
}

std::expected<wire::FalStatusResponse, LlmError> fal_read_status(
    const std::vector<std::uint8_t>& body) {
  auto status = wire::FalStatusResponse::from_slice(fal_body_text(body));
  // A 2xx reply whose body does not decode still ends as a serialization error, so callers see one
  // error type for transport, status and decoding.
  if (!status) return std::unexpected(serialization_error(status.error()));
  return std::move(*status);
}

std::expected<JsonValue, LlmError> fal_read_document(const std::vector<std::uint8_t>& body) {
  return parse_json_value(body);
}

}  // namespace

// Takes the request by value and hands it back with the key added, so a refused key leaves the
// caller with an error and no request to send. The header is appended, not replaced: pass a
// request that has no Authorization header yet.
std::expected<HttpRequest, LlmError> authorized(const common::SecretString& key,
                                                HttpRequest request) {
  // The client would refuse such a value too; a client of another kind may not, and the key
  // must not end up split into lines of its own.
  if (!is_valid_header_value(key.expose()))
    return std::unexpected(
        LlmError::invalid_input("fal: the API key holds a byte a header cannot carry"));
  request.headers.emplace_back("Authorization", "Key " + key.expose());
  return request;
}

// Encodes a URL so that it survives as one query value. "a?x=1&y=2" becomes "a?x=1%26y=2": a bare
// "&" would end the value early, while "?" and "=" may stay. "%" is escaped as well, so an already
// encoded "%20" turns into "%2520" and a single decoding gives back the caller's text.
std::string webhook_query_value(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative, miss the
    // range test and index kHex out of bounds.
    const auto b = static_cast<unsigned char>(c);
    const bool escape = b <= 0x20 || b >= 0x7F || c == '"' || c == '#' || c == '%' || c == '&' ||
                        c == '+' || c == '<' || c == '>';
    if (!escape) {
      out += c;
      continue;
    }
    out += '%';
    // High half first, then the low one: "&" is 0x26, which gives "2" and "6".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// Collects a streamed body into one response, whatever its status, so error replies can be read
// with it too. A stream error or an oversized body discards what was gathered; no partial response
// is returned.
runtime::Awaitable<std::expected<HttpResponse, LlmError>> read_bounded(HttpStreamingResponse head,
                                                                       std::size_t limit) {
  HttpResponse response{.status = head.status, .headers = std::move(head.headers), .body = {}};
  for (;;) {
    auto reading = head.body.next();
    std::optional<ByteStreamItem> piece = co_await std::move(reading);
    // No item at all marks the end of the stream, an item holding an error a broken one. The two
    // must be told apart, or a cut-off body would pass for a complete one.
    if (!piece) break;
    if (!*piece) co_return std::unexpected(LlmError::request(std::move(piece->error().message)));
    const ByteChunk& chunk = **piece;
    if (!chunk) continue;
    // The body never grows past `limit`, so the subtraction cannot wrap, whereas adding the two
    // sizes could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 fails
    // before it is copied.
    if (chunk->size() > limit - response.body.size()) {
      co_return std::unexpected(
          LlmError::request(fmt::format("fal: response body larger than {} bytes", limit)));
    }
    response.body.insert(response.body.end(), chunk->begin(), chunk->end());
  }
  co_return response;
}

// An HTTP error status is not a failure here: the response comes back as it is, and the caller
// must test the status before decoding the body.
runtime::Awaitable<std::expected<HttpResponse, LlmError>> send_bounded(
    std::shared_ptr<HttpClient> http, HttpRequest request, std::size_t limit) {
  auto sending = http->send_streaming(std::move(request));
  std::expected<HttpStreamingResponse, LlmError> head = co_await std::move(sending);
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto reading = read_bounded(std::move(*head), limit);
  co_return co_await std::move(reading);
}

// Meant for replies already known not to be a success. 401 and 429 get their own error kinds, the
// latter with the wait parsed from the headers; other statuses keep the URL, headers and body as
// details.
LlmError queue_status_error(std::string url, const HttpResponse& response) {
  if (response.status == 401) return LlmError::auth("authentication failed");
  if (response.status == 429) return LlmError::rate_limited(parse_retry_after_ms(response.headers));
  return ProviderHttpDetails::from_response(
      std::string(kFalProvider), std::move(url), response.status, response.headers,
      std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
}

// Keeps a model from changing which URL is addressed. A "?" or "#" would turn the path parts
// appended after it into a query or fragment, and dot segments could climb out of the model's
// path. Only whole segments count: "a/../b" is refused, "a..b" passes. Empty segments, and an
// empty model, pass as well.
std::expected<void, LlmError> check_model_path(std::string_view model) {
  bool fits = model.find_first_of("?#") == std::string_view::npos;
  for (std::size_t start = 0; fits;) {
    // find gives npos when no slash is left; min turns that into the model's end, which also ends
    // the loop. For "a/" the last round looks at an empty segment starting at the end, which
    // substr allows.
    const std::size_t end = std::min(model.find('/', start), model.size());
    const std::string_view segment = model.substr(start, end - start);
    fits = segment != "." && segment != "..";
    if (end == model.size()) break;
    start = end + 1;
  }
  if (fits) return {};
  return std::unexpected(LlmError::invalid_input(fmt::format(
      "fal model `{}` may hold neither \"?\", \"#\" nor a \".\" or \"..\" segment", model)));
}

runtime::Awaitable<std::expected<wire::FalQueueSubmitResponse, LlmError>> submit(
    FalQueueAccess access, std::string model, events::OwnedJson input,
    std::optional<std::string> webhook) {
  // The model is checked before anything is built or sent, so a bad one costs no request.
  if (auto checked = check_model_path(model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::string url = access.queue_base_url + "/" + model;
  // The webhook is a URL inside a URL and must be encoded; the model check has already ruled out a
  // "?" in front of this one.
  if (webhook) url += "?fal_webhook=" + webhook_query_value(*webhook);
  auto with_body = HttpRequest{.method = HttpMethod::Post, .url = url}.with_json_body(input.get());
  if (!with_body) co_return std::unexpected(std::move(with_body.error()));
  auto request = authorized(access.api_key, std::move(*with_body));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sending = send_bounded(access.http, std::move(*request), kMaxJsonReplyBytes);
  std::expected<HttpResponse, LlmError> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(queue_status_error(std::move(url), *reply));
  auto read = wire::FalQueueSubmitResponse::from_slice(fal_body_text(reply->body));
  if (!read) co_return std::unexpected(serialization_error(read.error()));
  co_return std::move(*read);
}

runtime::Awaitable<std::expected<wire::FalStatusResponse, LlmError>> fetch_status(
    FalQueueAccess access, std::string model, std::string request_id) {
  if (auto checked = check_model_path(model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // Built before `access` is moved into fal_get below, as it reads the base URL from there.
  std::string url = fal_request_url(access, model, request_id, "/status");
  auto getting =
      fal_get<wire::FalStatusResponse>(std::move(access), std::move(url), fal_read_status);
  co_return co_await std::move(getting);
}

// The keys are the same for every status, with null for what the reply left out, so readers need
// not test whether a key exists.
JsonValue status_metadata(const wire::FalStatusResponse& status) {
  JsonValue metadata = JsonValue::object();
  metadata["status"] = status.status;
  metadata["error"] = status.error ? JsonValue(*status.error) : JsonValue(nullptr);
  if (status.metrics) {
    JsonValue metrics = JsonValue::object();
    const auto& time = status.metrics->inference_time;
    // JSON has no NaN or infinity, so a time that is not finite is stored as null.
    metrics["inference_time"] =
        time && std::isfinite(*time) ? JsonValue(*time) : JsonValue(nullptr);
    metadata["metrics"] = std::move(metrics);
  } else {
    metadata["metrics"] = nullptr;
  }
  metadata["queue_position"] =
      status.queue_position ? JsonValue(*status.queue_position) : JsonValue(nullptr);
  metadata["response_url"] =
      status.response_url ? JsonValue(*status.response_url) : JsonValue(nullptr);
  return metadata;
}

// Polls at most `max_polls` times and sleeps before each one, the first included. With an interval
// of 500 ms and 3 polls, a job gets at least 1.5 s before the timeout error; with 0 polls that
// error comes at once. A failed status request ends the polling without a retry.
runtime::Awaitable<std::expected<FalPollOutcome, LlmError>> poll_until_done(
    FalQueueAccess access, std::string model, std::string request_id,
    std::optional<std::string> status_url, std::optional<std::string> response_url,
    std::chrono::nanoseconds interval, std::uint32_t max_polls) {
  if (auto checked = check_model_path(model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  const auto started = FalClock::now();
  // The reply's URLs are checked once, before the first request, so each warns once.
  const std::string status_target =
      fal_scoped_url(access, status_url, fal_request_url(access, model, request_id, "/status"),
                     "status_url", model, request_id);
  const std::string result_target =
      fal_scoped_url(access, response_url, fal_request_url(access, model, request_id, ""),
                     "response_url", model, request_id);
  std::optional<FalClock::time_point> in_progress_since;
  std::string last_status;
  for (std::uint32_t attempts = 0; attempts < max_polls; ++attempts) {
    auto waiting = runtime::sleep(interval);
    co_await std::move(waiting);
    auto asking = fal_get<wire::FalStatusResponse>(access, status_target, fal_read_status);
    std::expected<wire::FalStatusResponse, LlmError> status = co_await std::move(asking);
    if (!status) co_return std::unexpected(std::move(status.error()));
    last_status = status->status;
    const std::uint64_t elapsed_ms = fal_whole_ms(FalClock::now() - started);
    VORNEK_EVENT(telemetry::Level::Debug, kFalTarget, "fal poll", field("model", model),
                 field("request_id", request_id), field("status", last_status),
                 field("elapsed_ms", elapsed_ms));
    if (last_status == "IN_QUEUE") continue;
    if (last_status == "IN_PROGRESS") {
      // Only the first sighting is kept, since it marks the end of the queue time. It is as coarse
      // as the polling: the job may have started up to about one interval earlier.
      if (!in_progress_since) in_progress_since = FalClock::now();
      continue;
    }
    if (last_status != "COMPLETED") {
      VORNEK_EVENT(telemetry::Level::Warn, kFalTarget, "fal returned unexpected status",
                   field("model", model), field("request_id", request_id),
                   field("status", last_status));
      // A status not known here uses up a poll like the others, so it cannot keep the loop going
      // forever.
      continue;
    }
    // A job can be COMPLETED and still have failed; this check keeps the result of such a job from
    // being fetched.
    if (status->error)
      co_return std::unexpected(LlmError::compute(ComputeError::job_failed(*status->error)));

    RequestTiming timing;
    // Taken before the result is fetched, so the download does not count towards the total.
    timing.total_ms = fal_whole_ms(FalClock::now() - started);
    if (in_progress_since) timing.queue_ms = fal_whole_ms(*in_progress_since - started);
    // The time reported by fal wins. Without it, execution is the total less the queue time: first
    // seen running at 2000 ms and completed at 5000 ms gives 3000 ms. If the job was never seen
    // IN_PROGRESS either, both queue and execution time stay unset.
    if (status->metrics && status->metrics->inference_time) {
      timing.execution_ms = fal_seconds_to_ms(*status->metrics->inference_time);
    } else if (timing.queue_ms) {
      timing.execution_ms =
          *timing.total_ms >= *timing.queue_ms ? *timing.total_ms - *timing.queue_ms : 0;
    }
    JsonValue metadata = status_metadata(*status);
    auto fetching = fal_get<JsonValue>(access, result_target, fal_read_document);
    std::expected<JsonValue, LlmError> output = co_await std::move(fetching);
    if (!output) co_return std::unexpected(std::move(output.error()));
    FalPollOutcome outcome;
    outcome.output = std::move(*output);
    outcome.metadata = std::move(metadata);
    outcome.timing = timing;
    co_return outcome;
  }
  const std::uint64_t elapsed_ms = fal_whole_ms(FalClock::now() - started);
  // The last status tells a job still waiting from one that was running. Giving up sends no
  // cancel, and the message carries the model and request id that fetch_status or cancel need.
  co_return std::unexpected(LlmError::provider(
      std::string(kFalProvider),
      fmt::format("poll timeout after {} iterations ({}ms), last seen status: {}, model: {}, "
                  "request_id: {}",
                  max_polls, elapsed_ms, last_status.empty() ? "<none received>" : last_status,
                  model, request_id)));
}

runtime::Awaitable<std::expected<FalQueuedOutput, LlmError>> run_queued(
    FalQueueAccess access, std::string model, events::OwnedJson body,
    std::chrono::nanoseconds interval, std::uint32_t max_polls) {
  // `access` and `model` are copied here because polling needs them again. No webhook is passed,
  // as the result is picked up by polling.
  auto submitting = submit(access, model, std::move(body), std::nullopt);
  std::expected<wire::FalQueueSubmitResponse, LlmError> submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  auto polling = poll_until_done(std::move(access), std::move(model),
                                 std::move(submitted->request_id), std::move(submitted->status_url),
                                 std::move(submitted->response_url), interval, max_polls);
  std::expected<FalPollOutcome, LlmError> outcome = co_await std::move(polling);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  FalQueuedOutput out;
  // The status metadata in the outcome is dropped; callers who need it must use poll_until_done
  // themselves.
  out.output = std::move(outcome->output);
  out.timing = outcome->timing;
  co_return out;
}

runtime::Awaitable<std::expected<void, LlmError>> cancel(FalQueueAccess access, std::string model,
                                                         std::string request_id) {
  if (auto checked = check_model_path(model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::string url = fal_request_url(access, model, request_id, "/cancel");
  auto request = authorized(access.api_key, HttpRequest{.method = HttpMethod::Put, .url = url});
  if (!request) co_return std::unexpected(std::move(request.error()));
  // A successful reply's body is never read; a failing one's is, for the error's details.
  auto sending = access.http->send_streaming(std::move(*request));
  std::expected<HttpStreamingResponse, LlmError> head = co_await std::move(sending);
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (is_success_status(head->status)) {
    VORNEK_EVENT(telemetry::Level::Debug, kFalTarget, "fal.ai job cancellation requested",
                 field("request_id", request_id));
    co_return std::expected<void, LlmError>();
  }
  // 400 is taken to mean that the job has already finished, so cancelling twice or too late counts
  // as success.
  if (head->status == 400) {
    VORNEK_EVENT(telemetry::Level::Debug, kFalTarget,
                 "fal.ai job already completed, cancel is a no-op",
                 field("request_id", request_id));
    co_return std::expected<void, LlmError>();
  }
  auto reading = read_bounded(std::move(*head), kMaxJsonReplyBytes);
  std::expected<HttpResponse, LlmError> reply = co_await std::move(reading);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // All other failures, 401 and 429 included, come back with the full HTTP details here instead of
  // going through queue_status_error.
  co_return std::unexpected(ProviderHttpDetails::from_response(
      std::string(kFalProvider), std::move(url), reply->status, reply->headers,
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size())));
}

// Parameters win over keys already in `body`, and the merge is shallow: {"a":1,"o":{"x":1}} with
// {"o":{"y":2}} gives {"a":1,"o":{"y":2}}. Parameters that are not an object, null among them,
// leave the body unchanged.
void merge_parameters(JsonValue& body, const JsonValue& parameters) {
  if (!parameters.is_object()) return;
  for (const auto& [key, value] : parameters.items()) body[key] = value;
}

}  // namespace vornek::llm::fal
