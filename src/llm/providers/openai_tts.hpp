#pragma once
// OpenAiTts: the speech operation of the OpenAI provider. One SpeechRequest becomes one POST of
// {model, input, voice, response_format "mp3", speed?, voice_url?} plus the request's parameters
// (which replace keys already there) to "{base_url}/audio/speech"; the reply's bytes come back
// base64-encoded as the one GeneratedAudio of an AudioResult. Nothing is retried.

#include <expected>
#include <memory>
#include <string_view>

#include "llm/compute/compute_requests.hpp"
#include "llm/llm_error.hpp"
#include "llm/media/media_results.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class OpenAiProvider;
struct HttpRequest;

class OpenAiTts {
 public:
  static constexpr std::string_view kDefaultModel = "tts-1";
  static constexpr std::string_view kDefaultVoice = "alloy";
  static constexpr std::string_view kResponseFormat = "mp3";
  //! The media type of a reply that names none.
  static constexpr std::string_view kDefaultContentType = "audio/mpeg";

  //! The request of a speech call: the JSON body and its Content-Type, then "Authorization:
  //! Bearer {key}" unless the key is empty. Fails only when the body cannot be written.
  static std::expected<HttpRequest, LlmError> speech_request(const OpenAiProvider& provider,
                                                             const SpeechRequest& request);

  //! The audio, or: 401 LlmError::Auth "authentication failed"; 429 LlmError::RateLimited with
  //! the reply's retry delay; other non-2xx the provider HTTP error of "openai" at the URL;
  //! transport failures unchanged.
  static runtime::Awaitable<std::expected<AudioResult, LlmError>> text_to_speech(
      std::shared_ptr<const OpenAiProvider> provider, SpeechRequest request);
};

}  // namespace vornek::llm
