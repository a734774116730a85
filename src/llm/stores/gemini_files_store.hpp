#pragma once
// GeminiFilesStore: content kept in the Gemini Files API. A handle's id is the URI the API gives
// the uploaded file; resolving it names that file to the Gemini provider. The API offers no
// download, so fetch_bytes (and the default fetch_stream) always fail.
//
// Immutable after construction; every operation may run concurrently.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_string.hpp"
#include "llm/http/http_response.hpp"
#include "llm/stores/content_store.hpp"

namespace vornek::llm {

class HttpClient;

class GeminiFilesStore final : public ContentStore {
 public:
  //! The public endpoint of the Gemini API, without a version path.
  static constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";

  GeminiFilesStore(std::shared_ptr<HttpClient> client, common::SecretString api_key,
                   std::string base_url = std::string(kDefaultBaseUrl))
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

  //! GeminiFilesStore { base_url: "...", api_key: "<redacted>", .. }
  std::string debug_string(common::DebugLayout layout) const override;

  //! Bytes, a local file (its name announced when the hint has none) or a stream are uploaded;
  //! a Gemini provider file becomes a handle without a request; URLs and other providers' files
  //! are refused.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  //! The Gemini provider file named by the handle's id; never fails.
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  //! Always Unsupported: the Files API has no download.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  //! DELETE of the file resource the id names ("files/..." within it); an id naming none is
  //! done at once. 404 counts as done.
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

  //! One multipart/related upload of `bytes`; the handle is built from the API's answer.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> upload(std::vector<std::uint8_t> bytes,
                                                                    ContentHint hint) const;

 private:
  common::SecretString api_key_;
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
};

//! The error of a Files API reply outside 200..299: 401 and 403 Auth, 429 RateLimited with the
//! first retry-after header's delay, anything else ProviderHttp of "gemini_files" at `endpoint`.
LlmError gemini_error_for_status(std::string endpoint, const HttpResponse& reply);

}  // namespace vornek::llm
