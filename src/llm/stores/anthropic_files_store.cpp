/*
 * Keeps content in Anthropic's Files API and hands out handles with ids of its own making. The
 * index ties each handle id to the vendor's file id: put uploads the content, or adopts a file
 * already there, and records the pair, and resolve, the fetches and remove look the file id up
 * again. Bytes and collected streams go through put_bytes, while a local path has its own branch,
 * and both end in upload. HTTP failures become errors that carry the endpoint and status; a handle
 * is returned only once its id is recorded.
 */
#include "llm/stores/anthropic_files_store.hpp"

#include <asio/awaitable.hpp>

#include <type_traits>

#include "codec/record.hpp"
#include "common/debug_quote.hpp"
#include "common/percent_encoding.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "llm/completion_error.hpp"
#include "llm/content/content_detection.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/media/mime_names.hpp"
#include "llm/stores/collect_stream.hpp"
#include "llm/stores/file_store_urls.hpp"
#include "llm/stores/multipart.hpp"
#include "llm/stores/provider_store_support.hpp"
#include "llm/wire/wire_read.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

// Only id is a plain field. The others are defaulted, and the put paths fall back to the hint or
// to detected values where the reply leaves them empty.
constexpr auto codec_record(std::type_identity<AnthropicFilesStore::UploadResponse>) {
  using namespace codec::fields;
  using R = AnthropicFilesStore::UploadResponse;
  return record("UploadResponse", field("id", &R::id), defaulted("mime_type", &R::mime_type),
                defaulted("size_bytes", &R::size_bytes), defaulted("filename", &R::filename));
}

namespace {

constexpr std::string_view kAnthropicStoreName = "AnthropicFilesStore";
// Names the provider in the HTTP errors of every request made here; kAnthropicStoreName serves the
// debug text and the control-character error instead.
constexpr std::string_view kAnthropicFilesProvider = "anthropic_files";

// "vornek_" and the first 16 hex digits of a fresh version-4 UUID.
std::string new_anthropic_handle_id() {
  // The 13th of the 16 digits is the version digit 4, so 15 random digits, or 60 bits, tell
  // handles apart.
  return "vornek_" + common::Uuid::new_v4().to_simple().substr(0, 16);
}

}  // namespace

// The key is shown through its own debug_string, not through expose, which auth_headers uses for
// the real value. Members such as client_ and index_ are not listed, hence the non-exhaustive
// ending.
std::string AnthropicFilesStore::debug_string(common::DebugLayout layout) const {
  return common::DebugStruct(kAnthropicStoreName)
      .field("base_url", common::debug_quote(base_url_))
      .field("beta_header", common::debug_quote(beta_header_))
      .field("api_key", common::debug_quote(api_key_.debug_string()))
      .finish_non_exhaustive(layout);
}

// Appends to the headers already there. upload, content_request and remove each call it once per
// request; a second call would add the three headers again.
void AnthropicFilesStore::auth_headers(HttpHeaders& headers) const {
  headers.emplace_back("x-api-key", api_key_.expose());
  headers.emplace_back("anthropic-version", "2023-06-01");
  headers.emplace_back("anthropic-beta", beta_header_);
}

std::expected<std::string, LlmError> AnthropicFilesStore::lookup_file_id(
    std::string_view handle_id) const {
  return index_.lookup(handle_id);
}

std::expected<void, LlmError> AnthropicFilesStore::record_file_id(std::string handle_id,
                                                                  std::string file_id) {
  return index_.record(std::move(handle_id), std::move(file_id));
}

// Builds the URL of one stored file. Encoding the id as a segment keeps a character such as "/" in
// it from changing the path. With id "file_1" and suffix "/content", the base URL is followed by
// "/files/file_1/content"; remove passes an empty suffix to address the file itself.
std::string AnthropicFilesStore::file_url(std::string_view file_id, std::string_view suffix) const {
  std::string url(trim_base_url(base_url_));
  url += "/files/";
  url += common::percent_encode_segment(file_id);
  url += suffix;
  return url;
}

runtime::Awaitable<std::expected<AnthropicFilesStore::UploadResponse, LlmError>>
AnthropicFilesStore::upload(std::vector<std::uint8_t> bytes, std::string file_name,
                            std::optional<std::string> mime_type) const {
  // The file name and type are written into the multipart body, where a line break could end a
  // header line early, so they are checked before anything is built or sent.
  if (has_control_character(file_name) || (mime_type && has_control_character(*mime_type)))
    co_return std::unexpected(control_character_error(kAnthropicStoreName));
  // The same boundary must appear in the Content-Type header and in the body, or the server cannot
  // find the parts.
  const std::string boundary = multipart_boundary(kAnthropicBoundaryPrefix);
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::string(trim_base_url(base_url_)) + "/files";
  auth_headers(request.headers);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = anthropic_multipart_body(boundary, "file", file_name, mime_type, bytes);
  bytes = {};
  // Copied before the request is moved into send, because the error for a failed status still
  // needs the URL.
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(ProviderHttpDetails::from_response(
        std::string(kAnthropicFilesProvider), std::move(endpoint), reply->status, reply->headers,
        wire::body_text(reply->body)));
  auto file = codec::from_text<UploadResponse>(wire::body_text(reply->body), wire::kWireRead);
  if (!file) co_return std::unexpected(serialization_error(file.error()));
  co_return std::move(*file);
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> AnthropicFilesStore::put_bytes(
    std::vector<std::uint8_t> bytes, ContentHint hint) {
  // Must run before the bytes are moved into upload, since it looks at them and at the hint to
  // choose the kind and MIME type.
  UploadKind chosen = upload_kind(bytes, hint);
  std::string file_name = hint.display_name.value_or("upload.bin");
  auto uploading = upload(std::move(bytes), std::move(file_name), chosen.mime);
  auto file = co_await std::move(uploading);
  if (!file) co_return std::unexpected(std::move(file.error()));
  std::string handle_id = new_anthropic_handle_id();
  // Recorded before the handle is built, so a caller does not get a handle whose id the index
  // failed to take.
  if (auto recorded = record_file_id(handle_id, file->id); !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  // The caller's display name wins over the file name in the reply. The MIME type and size below
  // go the other way: the reply's value comes first, then the chosen type or the hint's size.
  std::optional<std::string> shown =
      hint.display_name ? std::move(hint.display_name) : std::move(file->filename);
  co_return ContentHandle{.id = std::move(handle_id),
                          .kind = chosen.kind,
                          .mime_type = file->mime_type ? std::move(file->mime_type) : chosen.mime,
                          .byte_size = file->size_bytes ? file->size_bytes : hint.byte_size,
                          .display_name = std::move(shown)};
}

// Handles each kind of body in its own branch. URL bodies are refused without a request, and a
// provider file is recorded without an upload.
runtime::Awaitable<std::expected<ContentHandle, LlmError>> AnthropicFilesStore::put(
    ContentBody body, ContentHint hint) {
  if (auto* bytes = std::get_if<BytesBody>(&body)) {
    auto uploading = put_bytes(std::move(bytes->bytes), std::move(hint));
    auto handle = co_await std::move(uploading);
    co_return handle;
  }
  if (std::holds_alternative<UrlBody>(body))
    co_return std::unexpected(LlmError::unsupported(
        "AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first and call "
        "put(ContentBody::Bytes(..)) instead."));
  if (auto* local = std::get_if<LocalPathBody>(&body)) {
    // The file's kind comes from the file itself: its first bytes, else its name.
    auto reading = read_local_file(local->path, true);
    LocalFileRead read = co_await std::move(reading);
    if (!read)
      co_return std::unexpected(LlmError::request("AnthropicFilesStore: failed to read '" +
                                                  path_text(local->path) + "': " + read.error()));
    DetectedContent& detected = read->detected;
    // The hint's kind and MIME type each override detection separately, so a hint with only a kind
    // still takes the detected MIME type.
    const ContentKind kind = hint.kind_hint.value_or(detected.kind);
    std::optional<std::string> mime = hint.mime_type ? hint.mime_type : std::move(detected.mime);
    std::optional<std::string> shown = hint.display_name;
    // Without a display name, the last path component names the upload and the handle:
    // "/tmp/cat.png" gives "cat.png". Bytes that are not UTF-8 are converted lossily. If the path
    // has no such component, the upload is called "upload.bin" and the handle takes the file name
    // from the reply.
    if (!shown) {
      if (const auto last = path_last_component(local->path)) shown = common::utf8_lossy(*last);
    }
    auto uploading = upload(std::move(read->bytes), shown.value_or("upload.bin"), mime);
    auto file = co_await std::move(uploading);
    if (!file) co_return std::unexpected(std::move(file.error()));
    std::string handle_id = new_anthropic_handle_id();
    if (auto recorded = record_file_id(handle_id, file->id); !recorded)
      co_return std::unexpected(std::move(recorded.error()));
    co_return ContentHandle{.id = std::move(handle_id),
                            .kind = kind,
                            .mime_type = file->mime_type ? std::move(file->mime_type) : mime,
                            .byte_size = file->size_bytes ? file->size_bytes : hint.byte_size,
                            .display_name = shown ? std::move(shown) : std::move(file->filename)};
  }
  if (auto* file = std::get_if<ProviderFileBody>(&body)) {
    // The id is later sent to Anthropic's endpoints and resolved as an Anthropic file, so an id
    // from another provider would not fit.
    if (file->provider != ProviderId::Anthropic)
      co_return std::unexpected(LlmError::unsupported(
          "AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got " +
          std::string(provider_variant_name(file->provider)) +
          ". Re-upload via the matching provider's store, or fetch the bytes and pass them "
          "directly."));
    std::string handle_id = new_anthropic_handle_id();
    // No request is made here, so an id unknown to the service shows up only when the handle is
    // used. Each put makes a fresh handle id, and two handles may thus stand for the same file.
    if (auto recorded = record_file_id(handle_id, std::move(file->id)); !recorded)
      co_return std::unexpected(std::move(recorded.error()));
    co_return handle_from_hint(std::move(handle_id), std::move(hint));
  }
  // A body that gets this far must be a StreamBody: std::get throws for anything else, so a new
  // alternative needs its own branch above. The stream is collected in full first, and then takes
  // the same path as plain bytes.
  auto collecting = collect_stream(std::move(std::get<StreamBody>(body)));
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  auto uploading = put_bytes(std::move(*collected), std::move(hint));
  auto handle = co_await std::move(uploading);
  co_return handle;
}

// Makes no request: it turns the recorded file id into a reference that a model request can carry.
// A handle id the index cannot look up gives the index's error.
runtime::Awaitable<std::expected<ImageSource, LlmError>> AnthropicFilesStore::resolve(
    ContentHandle handle) {
  auto file_id = lookup_file_id(handle.id);
  if (!file_id) co_return std::unexpected(std::move(file_id.error()));
  co_return ImageSource(
      ProviderFileSource{.provider = ProviderId::Anthropic, .id = std::move(*file_id)});
}

// Shared by fetch_bytes and fetch_stream, so both ask for the same URL with the same headers. It
// leaves the method at HttpRequest's default.
std::expected<HttpRequest, LlmError> AnthropicFilesStore::content_request(
    std::string_view handle_id) const {
  auto file_id = lookup_file_id(handle_id);
  if (!file_id) return std::unexpected(std::move(file_id.error()));
  HttpRequest request;
  request.url = file_url(*file_id, "/content");
  auth_headers(request.headers);
  return request;
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>>
AnthropicFilesStore::fetch_bytes(ContentHandle handle) {
  auto request = content_request(handle.id);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::string endpoint = request->url;
  auto sending = client_->send(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(ProviderHttpDetails::from_response(
        std::string(kAnthropicFilesProvider), std::move(endpoint), reply->status, reply->headers,
        wire::body_text(reply->body)));
  co_return std::move(reply->body);
}

// Opens the download and checks the status before handing out a stream. Later failures can no
// longer be returned from here, so they reach the reader through the stream, with the lambda
// turning each message into a stream error.
runtime::Awaitable<std::expected<ContentStream, LlmError>> AnthropicFilesStore::fetch_stream(
    ContentHandle handle) {
  auto request = content_request(handle.id);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::string endpoint = request->url;
  auto sending = client_->send_streaming(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The body is still an unread stream at this point, so the error is built from the status and
  // headers alone, unlike in fetch_bytes.
  if (!is_success_status(reply->status))
    co_return std::unexpected(ProviderHttpDetails::from_status(
        std::string(kAnthropicFilesProvider), std::move(endpoint), reply->status, reply->headers));
  co_return download_stream(std::move(reply->body), [](std::string message) {
    return LlmError::completion(CompletionError::stream(std::move(message)));
  });
}

runtime::Awaitable<std::expected<void, LlmError>> AnthropicFilesStore::remove(
    ContentHandle handle) {
  auto file_id = lookup_file_id(handle.id);
  // A handle that cannot be looked up ends in success without a request, so removing the same
  // handle twice is no error.
  if (!file_id) co_return std::expected<void, LlmError>();
  HttpRequest request;
  request.method = HttpMethod::Delete;
  request.url = file_url(*file_id, "");
  auth_headers(request.headers);
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // 404 means the service no longer has the file, which is the result wanted, so the index entry
  // is dropped as after a normal delete. Any other failure returns before that and keeps the
  // entry, so the caller can try again with the same handle.
  if (!is_success_status(reply->status) && reply->status != 404)
    co_return std::unexpected(ProviderHttpDetails::from_response(
        std::string(kAnthropicFilesProvider), std::move(endpoint), reply->status, reply->headers,
        wire::body_text(reply->body)));
  // A broken index keeps the entry; the file itself is gone either way.
  (void)index_.take(handle.id);
  co_return std::expected<void, LlmError>();
}

}  // namespace vornek::llm
