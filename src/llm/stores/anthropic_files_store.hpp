#pragma once
// AnthropicFilesStore: content kept in the Anthropic Files API. Its handles carry ids of the
// store's own ("vornek_" and 16 hex digits), which an in-memory index maps to Anthropic's file
// ids: a handle means something only to the store object that made it, and only while it lives.
//
// All fields but the index are fixed at construction; every operation may run concurrently.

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
#include "llm/stores/handle_index.hpp"

namespace vornek::llm {

class HttpClient;
struct HttpRequest;

class AnthropicFilesStore final : public ContentStore {
 public:
  //! The public endpoint of the Anthropic API, with its version path.
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
  //! The beta the Files API needs, as the JavaScript factory sets it.
  static constexpr std::string_view kDefaultBetaHeader = "files-api-2025-04-14";

  //! The answer to an upload; other members of the reply are skipped.
  struct UploadResponse {
    std::string id;  //!< Anthropic's file id
    std::optional<std::string> mime_type = {};
    std::optional<std::uint64_t> size_bytes = {};
    std::optional<std::string> filename = {};
  };

  AnthropicFilesStore(std::shared_ptr<HttpClient> client, common::SecretString api_key,
                      std::string base_url = std::string(kDefaultBaseUrl),
                      std::string beta_header = std::string(kDefaultBetaHeader))
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        beta_header_(std::move(beta_header)),
        client_(std::move(client)) {}

  //! AnthropicFilesStore { base_url: "...", beta_header: "...", api_key: "<redacted>", .. }
  std::string debug_string(common::DebugLayout layout) const override;

  //! Bytes, a local file or a stream are uploaded under a new handle id; an Anthropic provider
  //! file gets a new handle id without a request; URLs and other providers' files are refused.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  //! The Anthropic provider file the handle id stands for; fails for an id not in the index.
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  //! GET {base}/files/{file_id}/content, whole.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  //! The same GET, streamed: a transport failure mid-body is one Completion stream error item.
  runtime::Awaitable<std::expected<ContentStream, LlmError>> fetch_stream(
      ContentHandle handle) override;
  //! DELETE {base}/files/{file_id}; on 2xx or 404 the index entry goes. An id not in the index
  //! is done at once.
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

  //! POSTs `bytes` as the form field "file" and answers Anthropic's record of the file.
  runtime::Awaitable<std::expected<UploadResponse, LlmError>> upload(
      std::vector<std::uint8_t> bytes, std::string file_name,
      std::optional<std::string> mime_type) const;
  //! Uploads `bytes` and records a new handle id for the file.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put_bytes(
      std::vector<std::uint8_t> bytes, ContentHint hint);

  //! Appends the headers every request of the store carries: x-api-key, anthropic-version,
  //! anthropic-beta.
  void auth_headers(HttpHeaders& headers) const;
  //! The Anthropic file id recorded under `handle_id`.
  std::expected<std::string, LlmError> lookup_file_id(std::string_view handle_id) const;
  //! Records `file_id` under `handle_id`, replacing an earlier one.
  std::expected<void, LlmError> record_file_id(std::string handle_id, std::string file_id);

 private:
  std::string file_url(std::string_view file_id, std::string_view suffix) const;
  //! The GET of the content of the file recorded under `handle_id`, with the store's headers.
  std::expected<HttpRequest, LlmError> content_request(std::string_view handle_id) const;

  common::SecretString api_key_;
  std::string base_url_;
  std::string beta_header_;
  std::shared_ptr<HttpClient> client_;
  HandleIndex index_{"AnthropicFilesStore"};
};

}  // namespace vornek::llm
