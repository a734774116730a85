#pragma once
// OpenAiFilesStore: content kept in the OpenAI Files API, under a purpose label. A handle's id is
// the file id OpenAI assigned; resolving it names that file to the OpenAI provider, and the
// content can be downloaded whole or streamed.
//
// Immutable after construction; every operation may run concurrently.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_string.hpp"
#include "llm/http/http_headers.hpp"
#include "llm/stores/content_store.hpp"

namespace vornek::llm {

class HttpClient;

class OpenAiFilesStore final : public ContentStore {
 public:
  //! The public endpoint of the OpenAI API, with its version path.
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

  //! The answer to an upload; other members of the reply are skipped.
  struct FileResponse {
    std::string id;
    std::optional<std::uint64_t> bytes = {};
    std::optional<std::string> filename = {};
  };

  OpenAiFilesStore(std::shared_ptr<HttpClient> client, common::SecretString api_key,
                   std::string purpose, std::string base_url = std::string(kDefaultBaseUrl))
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        purpose_(std::move(purpose)),
        client_(std::move(client)) {}

  //! OpenAiFilesStore { base_url: "...", purpose: "...", .. }: the key is not shown.
  std::string debug_string(common::DebugLayout layout) const override;

  //! Bytes, a local file (its name announced when the hint has none) or a stream are uploaded;
  //! an OpenAI provider file becomes a handle without a request; URLs and other providers' files
  //! are refused.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  //! The OpenAI provider file named by the handle's id; never fails.
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  //! GET {base}/files/{id}/content, whole.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  //! The same GET, streamed: a transport failure mid-body is one Request error item.
  runtime::Awaitable<std::expected<ContentStream, LlmError>> fetch_stream(
      ContentHandle handle) override;
  //! DELETE {base}/files/{id}; 404 counts as done.
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

  //! One multipart/form-data upload of `bytes`; the handle is built from the answer.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> upload(std::vector<std::uint8_t> bytes,
                                                                    ContentHint hint) const;

 private:
  //! {base}/files/{id as one encoded segment}{suffix}.
  std::string file_url(std::string_view id, std::string_view suffix) const;
  //! A request carrying the key.
  HttpHeaders auth_headers() const;

  common::SecretString api_key_;
  std::string base_url_;
  std::string purpose_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace vornek::llm
