#pragma once
// FalStorageStore: content kept in fal.ai's storage, which hands out a public URL for every
// upload. A handle's id is that URL, so a handle is self-contained: the store keeps no index, and
// any handle whose id is an http(s) URL can be fetched, whichever store made it. Fetches are
// plain GETs without the key (the URLs are public); only the upload exchange is authorised.
// fal's storage has no delete: `remove` logs a warning and succeeds.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/secret_string.hpp"
#include "llm/stores/content_store.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class HttpClient;

class FalStorageStore final : public ContentStore {
 public:
  //! The target of the warning `remove` logs.
  static constexpr const char* kTarget = "vornek_llm::content::stores::fal_storage";
  //! The upload's file name when nothing names the content.
  static constexpr std::string_view kDefaultFileName = "upload.bin";
  //! The most a stream body may hold: it is collected in memory before the upload.
  static constexpr std::uint64_t kMaxStreamBodyBytes = 256u << 20;

  //! `base_url` is used as given: paths are appended to it without trimming a trailing "/".
  FalStorageStore(std::shared_ptr<HttpClient> client, common::SecretString api_key,
                  std::string base_url)
      : client_(std::move(client)), api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

  //! Asks for an upload slot (POST {base}/storage/upload/initiate, authorised by the key), then
  //! PUTs the bytes to the slot's upload_url without the key, and answers the file_url. A
  //! non-2xx reply to either is a Provider error of "fal" quoting status and body; an
  //! unreadable slot answer a Serialization error; the PUT's reply body is not read. A content
  //! type holding a control character is InvalidInput, before anything is sent.
  runtime::Awaitable<std::expected<std::string, LlmError>> upload_bytes(
      std::vector<std::uint8_t> bytes, std::string file_name, std::string content_type) const;

  //! "FalStorageStore { client, api_key: \"<redacted>\", base_url }".
  std::string debug_string(common::DebugLayout layout) const override;

  //! Bytes, a local file and a stream (collected first, at most kMaxStreamBodyBytes) are
  //! uploaded and answered by the uploaded file's URL; a URL and a fal provider file are
  //! recorded as they are, nothing sent. Kind: the hint's, else detected; media type: the
  //! hint's, else detected (uploads only).
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  //! A URL source of the handle's id, whatever it holds; nothing is sent.
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  //! GET of the id. An id that is not an http(s) URL is InvalidInput, nothing sent; a non-2xx
  //! reply a Provider error of "fal" quoting id, status and body.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  //! As fetch_bytes, streamed: a non-2xx reply's body is not read; a read failure of the body
  //! is an error item "FalStorageStore: stream read error: {text}" (Request kind).
  runtime::Awaitable<std::expected<ContentStream, LlmError>> fetch_stream(
      ContentHandle handle) override;
  //! Logs a warning (every time) and succeeds; nothing is sent.
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

 private:
  //! Uploads `bytes` as `file_name` and answers their handle: kind and media type from the hint,
  //! else detected from the bytes, the hint's media type and `detect_name`.
  runtime::Awaitable<std::expected<ContentHandle, LlmError>> upload_detected(
      std::vector<std::uint8_t> bytes, ContentHint hint, std::optional<std::string> detect_name,
      std::string file_name, std::optional<std::string> display_name) const;

  std::shared_ptr<HttpClient> client_;
  common::SecretString api_key_;
  std::string base_url_;
};

}  // namespace vornek::llm
