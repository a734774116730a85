#pragma once
// FalStorageStore: content kept in fal.ai's storage, which hands out a public URL for every
// upload. For now the store is its upload exchange; its ContentStore operations come with the
// fal provider, which uploads through it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/secret_string.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class HttpClient;
class LlmError;

class FalStorageStore {
 public:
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

 private:
  std::shared_ptr<HttpClient> client_;
  common::SecretString api_key_;
  std::string base_url_;
};

}  // namespace vornek::llm
