/*
 * Sends text to a speech endpoint and returns the whole reply body as one audio item.
 * text_to_speech has speech_request build the URL, JSON body and bearer header, sends the result
 * through the provider's HTTP client and then sorts the reply by status. A success becomes base64
 * audio, 401 and 429 get errors of their own, and the rest become a provider error that names the
 * endpoint. A request that cannot be built or sent returns its error before any status is looked
 * at.
 */
#include "llm/providers/openai_tts.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <utility>

#include "common/ascii_case.hpp"
#include "common/base64.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/provider_http_details.hpp"
#include "llm/providers/openai.hpp"
#include "llm/request_timing.hpp"
#include "llm/wire/wire_read.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

// Bases ending in "/v1" and "/v1//" both give "/v1/audio/speech", without a doubled slash.
std::string speech_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/audio/speech";
}

// HTTP header names ignore case, so "Content-Type" and "content-type" must both match.
bool is_content_type_name(std::string_view name) {
  return common::equals_ascii_nocase(name, "content-type");
}

// The first Content-Type of the reply as it came (an empty value included), else the default.
std::string reply_content_type(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers)
    if (is_content_type_name(name)) return value;
  return std::string(OpenAiTts::kDefaultContentType);
}

}  // namespace

std::expected<HttpRequest, LlmError> OpenAiTts::speech_request(const OpenAiProvider& provider,
                                                               const SpeechRequest& request) {
  codec::JsonValue body = codec::JsonValue::object();
  body["model"] = request.model.value_or(std::string(kDefaultModel));
  body["input"] = request.text;
  body["voice"] = request.voice.value_or(std::string(kDefaultVoice));
  body["response_format"] = kResponseFormat;
  if (request.speed) {
    const double speed = *request.speed;
    // JSON has no NaN or infinity, so such a speed goes out as null. A finite one is sent as
    // given, with no range check.
    if (std::isfinite(speed))
      body["speed"] = speed;
    else
      body["speed"] = nullptr;
  }
  if (request.voice_url) body["voice_url"] = *request.voice_url;
  // The caller's parameters have the last word, over the defaults and the request's own fields.
  const codec::JsonValue& parameters = request.parameters.get();
  // Each key replaces the whole value, nested objects included, and parameters that are not an
  // object are ignored. response_format can change here too, so the audio's type is read from the
  // reply, not assumed from the request.
  if (parameters.is_object())
    for (const auto& [key, value] : parameters.items()) body[key] = value;

  auto built = HttpRequest{.method = HttpMethod::Post, .url = speech_url(provider.base_url())}
                   .with_json_body(body);
  if (!built) return built;
  // An empty key sends no Authorization header at all rather than a "Bearer " with nothing after
  // it.
  if (!provider.api_key().empty())
    built->headers.emplace_back("Authorization", "Bearer " + provider.api_key().expose());
  return built;
}

// Both arguments are taken by value, so the coroutine itself keeps the provider and the request
// alive across the await. provider must not be null.
runtime::Awaitable<std::expected<AudioResult, LlmError>> OpenAiTts::text_to_speech(
    std::shared_ptr<const OpenAiProvider> provider, SpeechRequest request) {
  const auto start = std::chrono::steady_clock::now();
  auto built = speech_request(*provider, request);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Copied now because the request is moved into send, while the error at the end still needs its
  // URL.
  std::string endpoint = built->url;
  auto sending = provider->http_client()->send(std::move(*built));
  std::expected<HttpResponse, LlmError> reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (is_success_status(reply->status)) {
    const std::string content_type = reply_content_type(reply->headers);
    // file_size counts the raw bytes, not the base64 text: a 3000-byte body becomes 4000
    // characters but reports 3000.
    GeneratedAudio audio{.media = MediaOutput{
                             .url = std::nullopt,
                             .base64 = common::base64_encode(reply->body),
                             .raw_content = std::nullopt,
                             .media_type = MediaType::from_mime(content_type),
                             .file_size = reply->body.size(),
                             .metadata = events::OwnedJson(codec::JsonValue::object()),
                         }};
    // The timing covers building the request, the exchange and the encoding above. The audio's
    // length is not measured, so audio_seconds is 0 for every success.
    AudioResult result{.audio = {},
                       .timing = RequestTiming::from_elapsed(start),
                       .cost = std::nullopt,
                       .usage = std::nullopt,
                       .audio_seconds = 0,
                       .metadata = events::OwnedJson(codec::JsonValue::object())};
    result.audio.push_back(std::move(audio));
    co_return result;
  }
  // This error and the next leave out the reply's body; the last one carries it with the status
  // and headers.
  if (reply->status == 401) co_return std::unexpected(LlmError::auth("authentication failed"));
  if (reply->status == 429)
    co_return std::unexpected(LlmError::rate_limited(parse_retry_after_ms(reply->headers)));
  co_return std::unexpected(ProviderHttpDetails::from_response(
      std::string(OpenAiProvider::kProviderName), std::move(endpoint), reply->status,
      reply->headers, wire::body_text(reply->body)));
}

}  // namespace vornek::llm
