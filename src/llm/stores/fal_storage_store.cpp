#include "llm/stores/fal_storage_store.hpp"

#include <asio/awaitable.hpp>

#include <type_traits>

#include "codec/record.hpp"
#include "common/utf8.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/llm_error.hpp"
#include "llm/stores/file_store_urls.hpp"
#include "llm/stores/multipart.hpp"
#include "llm/stores/provider_store_support.hpp"
#include "llm/wire/fal.hpp"
#include "llm/wire/wire_read.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

// The body of an upload initiation, members in this order.
struct FalInitiateRequest {
  std::string file_name;
  std::string content_type;
};

constexpr auto codec_record(std::type_identity<FalInitiateRequest>) {
  using namespace codec::fields;
  return record("FalInitiateRequest", field("file_name", &FalInitiateRequest::file_name),
                field("content_type", &FalInitiateRequest::content_type));
}

LlmError fal_storage_failure(std::string_view step, std::uint16_t status,
                             const std::vector<std::uint8_t>& body) {
  // The status goes into the text only: this error reports fal's answer, not an HTTP reply the
  // retry logic should read.
  return LlmError::provider("fal", "FalStorageStore: " + std::string(step) + " failed (status " +
                                       std::to_string(status) +
                                       "): " + common::utf8_lossy(wire::body_text(body)));
}

}  // namespace

runtime::Awaitable<std::expected<std::string, LlmError>> FalStorageStore::upload_bytes(
    std::vector<std::uint8_t> bytes, std::string file_name, std::string content_type) const {
  // The content type becomes the PUT's Content-Type header: refused here, before the initiate
  // request reserves a slot that the PUT could then never fill.
  if (has_control_character(content_type))
    co_return std::unexpected(control_character_error("FalStorageStore"));
  HttpRequest initiate;
  initiate.method = HttpMethod::Post;
  initiate.url = base_url_ + "/storage/upload/initiate";
  initiate.headers.emplace_back("Authorization", "Key " + api_key_.expose());
  initiate.headers.emplace_back("Content-Type", "application/json");
  initiate.body =
      codec::to_text(FalInitiateRequest{.file_name = file_name, .content_type = content_type});
  auto initiating = client_->send(std::move(initiate));
  auto initiated = co_await std::move(initiating);
  if (!initiated) co_return std::unexpected(std::move(initiated.error()));
  if (!is_success_status(initiated->status))
    co_return std::unexpected(
        fal_storage_failure("initiate upload", initiated->status, initiated->body));
  auto slot = wire::InitiateResponse::from_slice(wire::body_text(initiated->body));
  if (!slot) co_return std::unexpected(serialization_error(slot.error()));

  HttpRequest put;
  put.method = HttpMethod::Put;
  put.url = std::move(slot->upload_url);
  put.headers.emplace_back("Content-Type", std::move(content_type));
  put.body.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bytes = {};
  auto putting = client_->send(std::move(put));
  auto uploaded = co_await std::move(putting);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  if (!is_success_status(uploaded->status))
    co_return std::unexpected(fal_storage_failure("byte upload", uploaded->status, uploaded->body));
  co_return std::move(slot->file_url);
}

}  // namespace vornek::llm
