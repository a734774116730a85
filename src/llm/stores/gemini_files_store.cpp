/*
 * Uploads content to the Gemini Files API in one multipart request and turns the JSON answer into
 * a handle. `put` leaves the sorting of bodies to `put_by_upload` and supplies `upload` as the
 * step that sends bytes. `resolve` answers from the handle's id without a request, and `remove`
 * has to extract the file's resource name from that id first. Replies outside the success range go
 * through `gemini_error_for_status`, except that `remove` takes a 404 as success.
 */
#include "llm/stores/gemini_files_store.hpp"

#include <asio/awaitable.hpp>

#include "common/debug_quote.hpp"
#include "common/percent_encoding.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/media/mime_names.hpp"
#include "llm/stores/collect_stream.hpp"
#include "llm/stores/file_store_urls.hpp"
#include "llm/stores/multipart.hpp"
#include "llm/stores/provider_store_support.hpp"
#include "llm/wire/gemini.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

constexpr std::string_view kGeminiStoreName = "GeminiFilesStore";

// The resource name ("files/...") the handle id names: from its first "/files/" on, or the whole
// id when it begins with "files/"; none otherwise.
std::optional<std::string_view> gemini_resource_name(std::string_view id) {
  // The slash before "files/" is skipped: "x/v1beta/files/abc" gives "files/abc". The result is a
  // view into `id` and is valid only as long as that string.
  if (const auto at = id.find("/files/"); at != std::string_view::npos) return id.substr(at + 1);
  if (id.starts_with("files/")) return id;
  return std::nullopt;
}

}  // namespace

// The statuses with a meaning of their own are tested first, as the last return would take any
// status. The Auth error carries neither endpoint nor body; the general one carries both.
LlmError gemini_error_for_status(std::string endpoint, const HttpResponse& reply) {
  if (reply.status == 401 || reply.status == 403)
    return LlmError::auth("GeminiFilesStore: authentication failed");
  if (reply.status == 429) return LlmError::rate_limited(parse_retry_after_ms(reply.headers));
  return ProviderHttpDetails::from_response("gemini_files", std::move(endpoint), reply.status,
                                            reply.headers, wire::body_text(reply.body));
}

std::string GeminiFilesStore::debug_string(common::DebugLayout layout) const {
  // `client_` is not listed, which the non-exhaustive ending marks.
  return common::DebugStruct(kGeminiStoreName)
      .field("base_url", common::debug_quote(base_url_))
      .field("api_key", common::debug_quote(api_key_.debug_string()))
      .finish_non_exhaustive(layout);
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> GeminiFilesStore::upload(
    std::vector<std::uint8_t> bytes, ContentHint hint) const {
  // Kind and media type are settled once, before sending. The kind goes into the handle even if
  // the API reports another media type.
  UploadKind chosen = upload_kind(bytes, hint);
  const std::string mime = chosen.mime.value_or("application/octet-stream");
  const std::string display_name = hint.display_name.value_or("upload.bin");
  // The display name travels inside the JSON part, escaped; the media type is a part header.
  if (has_control_character(mime))
    co_return std::unexpected(control_character_error(kGeminiStoreName));

  // The header and the body have to use the same boundary, or the receiver cannot split the parts.
  const std::string boundary = multipart_boundary(kGeminiBoundaryPrefix);
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::string(trim_base_url(base_url_)) + "/upload/v1beta/files?uploadType=multipart";
  request.headers.emplace_back("x-goog-api-key", api_key_.expose());
  request.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
  // `bytes` is not moved, since its size may still be needed for the handle.
  request.body = gemini_multipart_body(boundary, display_name, mime, bytes);
  // Copied before the request is moved into `send`, for use in a later error. The key travels in a
  // header and so is not part of this text.
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(gemini_error_for_status(std::move(endpoint), *reply));
  auto envelope = wire::UploadEnvelope::from_slice(reply->body);
  if (!envelope) co_return std::unexpected(serialization_error(envelope.error()));
  wire::GeminiFile& file = envelope->file;
  // The URI becomes the handle's id, so an answer without one cannot yield a handle, even though
  // the upload itself was accepted.
  if (!file.uri)
    co_return std::unexpected(LlmError::request(
        "GeminiFilesStore: Files API response missing required `file.uri` field"));

  // The API's size comes first, then the hint's, then the count of bytes sent: with no size in the
  // answer, a hint of 10 and 12 bytes sent, the handle says 10.
  std::optional<std::uint64_t> size = file.size();
  if (!size) size = hint.byte_size ? *hint.byte_size : bytes.size();
  std::optional<std::string> shown = hint.display_name;
  // The caller's name wins over the API's. The last choice, `display_name`, can only be
  // "upload.bin" here, because the hint held no name.
  if (!shown) shown = file.display_name ? std::move(file.display_name) : display_name;
  co_return ContentHandle{.id = std::move(*file.uri),
                          .kind = chosen.kind,
                          .mime_type = file.mime_type ? std::move(file.mime_type) : mime,
                          .byte_size = size,
                          .display_name = std::move(shown)};
}

// The policy is data: `own` names the provider whose files are accepted, and the texts word the
// refusals.
runtime::Awaitable<std::expected<ContentHandle, LlmError>> GeminiFilesStore::put(ContentBody body,
                                                                                 ContentHint hint) {
  // The store outlives its calls (the caller holds it), as for every store method.
  auto putting = put_by_upload(
      std::move(body), std::move(hint),
      UploadPut{
          .store = "GeminiFilesStore",
          .own = ProviderId::Gemini,
          .url_refusal =
              "GeminiFilesStore: URL ContentBody not supported; fetch the bytes first and re-call "
              "put(ContentBody::Bytes(..))",
          .foreign_advice =
              ". Re-upload via the matching provider's store, or fetch the bytes and pass them "
              "directly."},
      [this](std::vector<std::uint8_t> bytes, ContentHint upload_hint) {
        // The callback captures `this`, so the store has to live until the awaited `put_by_upload`
        // is done.
        return upload(std::move(bytes), std::move(upload_hint));
      });
  auto handle = co_await std::move(putting);
  co_return handle;
}

runtime::Awaitable<std::expected<ImageSource, LlmError>> GeminiFilesStore::resolve(
    ContentHandle handle) {
  co_return ImageSource(
      ProviderFileSource{.provider = ProviderId::Gemini, .id = std::move(handle.id)});
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>>
GeminiFilesStore::fetch_bytes(ContentHandle) {
  // Fails without sending anything and without looking at the handle; the text tells callers to
  // keep their own copy.
  co_return std::unexpected(LlmError::unsupported(
      "GeminiFilesStore::fetch_bytes is not supported \xE2\x80\x94 the Gemini Files API does not "
      "expose a content-download endpoint. Files are referenced by URI for inference only. Keep "
      "a parallel copy in InMemoryContentStore (or similar) if your tools need the raw bytes "
      "back."));
}

runtime::Awaitable<std::expected<void, LlmError>> GeminiFilesStore::remove(ContentHandle handle) {
  // `name` is a view into `handle.id`, which the coroutine's own parameter keeps alive.
  const auto name = gemini_resource_name(handle.id);
  if (!name) co_return std::expected<void, LlmError>();
  HttpRequest request;
  // `name` begins with "files/" whenever it is set, so cutting that prefix off is within range.
  // The id "files/abc" leads to a DELETE of "/v1beta/files/abc" under the base URL.
  request.method = HttpMethod::Delete;
  // "files/" and the rest as one segment: an id cannot reach past the file resource.
  request.url = std::string(trim_base_url(base_url_)) + "/v1beta/files/" +
                common::percent_encode_segment(name->substr(std::string_view("files/").size()));
  request.headers.emplace_back("x-goog-api-key", api_key_.expose());
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A file that is already gone counts as removed, so a removal can be repeated without an error.
  if (is_success_status(reply->status) || reply->status == 404)
    co_return std::expected<void, LlmError>();
  co_return std::unexpected(gemini_error_for_status(std::move(endpoint), *reply));
}

}  // namespace vornek::llm
