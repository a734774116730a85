/*
 * Turns store operations into HTTP requests to the file endpoints, and the replies into handles,
 * bytes or errors. A put is sorted by put_by_upload, which calls back into upload for content that
 * must be sent; the id in the reply becomes the handle's id, from which later downloads and
 * removals build their URL. The requests share one pattern: fill in the request, keep a copy of
 * its URL for error reports, move it into the client, then pass on a transport error before
 * looking at the status.
 */
#include "llm/stores/openai_files_store.hpp"

#include <asio/awaitable.hpp>

#include <type_traits>

#include "codec/record.hpp"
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
#include "llm/wire/wire_read.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

// `id` is registered as a plain field and the other two as `defaulted`, in keeping with their
// optional types: upload has a substitute for each of those, but none for the id.
constexpr auto codec_record(std::type_identity<OpenAiFilesStore::FileResponse>) {
  using namespace codec::fields;
  using R = OpenAiFilesStore::FileResponse;
  return record("OpenAiFileResponse", field("id", &R::id), defaulted("bytes", &R::bytes),
                defaulted("filename", &R::filename));
}

namespace {

constexpr std::string_view kOpenAiStoreName = "OpenAiFilesStore";

// A reply outside 200..299. `body` is none for a streamed reply, whose body is not read.
LlmError openai_files_error(std::string endpoint, std::uint16_t status, const HttpHeaders& headers,
                            const std::vector<std::uint8_t>* body) {
  // These two statuses are answered before the body is looked at, so streamed and whole downloads
  // report them alike. For 429 the wait is read from the reply headers.
  if (status == 401) return LlmError::auth("OpenAiFilesStore: authentication failed");
  if (status == 429) return LlmError::rate_limited(parse_retry_after_ms(headers));
  if (!body)
    return ProviderHttpDetails::from_status("openai", std::move(endpoint), status, headers);
  return ProviderHttpDetails::from_response("openai", std::move(endpoint), status, headers,
                                            wire::body_text(*body));
}

}  // namespace

std::string OpenAiFilesStore::debug_string(common::DebugLayout layout) const {
  return common::DebugStruct(kOpenAiStoreName)
      .field("base_url", common::debug_quote(base_url_))
      .field("purpose", common::debug_quote(purpose_))
      .finish_non_exhaustive(layout);
}

// The id is encoded, so a slash within it cannot add a path segment. For id "file-1", the suffix
// "/content" gives {base}/files/file-1/content and an empty suffix gives {base}/files/file-1.
std::string OpenAiFilesStore::file_url(std::string_view id, std::string_view suffix) const {
  std::string url(trim_base_url(base_url_));
  url += "/files/";
  url += common::percent_encode_segment(id);
  url += suffix;
  return url;
}

HttpHeaders OpenAiFilesStore::auth_headers() const {
  // The one place where this class takes the key out of its wrapper; from here it is plain text in
  // the request, so printing the headers would show it.
  return {{"Authorization", "Bearer " + api_key_.expose()}};
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> OpenAiFilesStore::upload(
    std::vector<std::uint8_t> bytes, ContentHint hint) const {
  UploadKind chosen = upload_kind(bytes, hint);
  const std::string file_name = hint.display_name.value_or("upload");
  // Both texts are written into part headers, so a line break in either is refused here, before a
  // request is built.
  if (has_control_character(file_name) || (chosen.mime && has_control_character(*chosen.mime)))
    co_return std::unexpected(control_character_error(kOpenAiStoreName));

  const std::string boundary = multipart_boundary(kOpenAiBoundaryPrefix);
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::string(trim_base_url(base_url_)) + "/files";
  request.headers = auth_headers();
  // The receiver can split the body only if this names the same boundary as the one written into
  // it.
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = openai_multipart_body(boundary, bytes, file_name, chosen.mime, purpose_);
  // Copied before the request is moved into the client, since an error report may need it after
  // that.
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(
        openai_files_error(std::move(endpoint), reply->status, reply->headers, &reply->body));
  // A success status whose reply does not parse is reported as a serialization error, although the
  // service may have stored the file by then.
  auto file = codec::from_text<FileResponse>(wire::body_text(reply->body), wire::kWireRead);
  if (!file) co_return std::unexpected(serialization_error(file.error()));

  // The name reported by the service wins, then the hint's, then the announced one: with no
  // filename in the reply and none in the hint, the handle shows "upload".
  std::optional<std::string> shown = std::move(file->filename);
  if (!shown) shown = hint.display_name ? std::move(hint.display_name) : file_name;
  // If the reply omits the size, the length of the content stands in, without the multipart text
  // around it.
  co_return ContentHandle{.id = std::move(file->id),
                          .kind = chosen.kind,
                          .mime_type = std::move(chosen.mime),
                          .byte_size = file->bytes ? *file->bytes : bytes.size(),
                          .display_name = std::move(shown)};
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> OpenAiFilesStore::put(ContentBody body,
                                                                                 ContentHint hint) {
  // The store outlives its calls (the caller holds it), as for every store method.
  auto putting = put_by_upload(
      std::move(body), std::move(hint),
      UploadPut{.store = "OpenAiFilesStore",
                .own = ProviderId::OpenAi,
                .url_refusal =
                    "OpenAiFilesStore: URL ContentBody not supported; fetch first or use "
                    "InMemoryContentStore"},
      [this](std::vector<std::uint8_t> bytes, ContentHint upload_hint) {
        return upload(std::move(bytes), std::move(upload_hint));
      });
  auto handle = co_await std::move(putting);
  co_return handle;
}

runtime::Awaitable<std::expected<ImageSource, LlmError>> OpenAiFilesStore::resolve(
    ContentHandle handle) {
  // Sends no request, so a file deleted in the meantime goes unnoticed here.
  co_return ImageSource(
      ProviderFileSource{.provider = ProviderId::OpenAi, .id = std::move(handle.id)});
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>>
OpenAiFilesStore::fetch_bytes(ContentHandle handle) {
  HttpRequest request;
  request.url = file_url(handle.id, "/content");
  request.headers = auth_headers();
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(
        openai_files_error(std::move(endpoint), reply->status, reply->headers, &reply->body));
  co_return std::move(reply->body);
}

runtime::Awaitable<std::expected<ContentStream, LlmError>> OpenAiFilesStore::fetch_stream(
    ContentHandle handle) {
  HttpRequest request;
  request.url = file_url(handle.id, "/content");
  request.headers = auth_headers();
  std::string endpoint = request.url;
  auto sending = client_->send_streaming(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A refusal fails the call itself; once the stream has been handed out, failures appear as items
  // in it. The body is passed as null because it has not been read.
  if (!is_success_status(reply->status))
    co_return std::unexpected(
        openai_files_error(std::move(endpoint), reply->status, reply->headers, nullptr));
  co_return download_stream(std::move(reply->body), [](std::string message) {
    return LlmError::request(std::move(message));
  });
}

runtime::Awaitable<std::expected<void, LlmError>> OpenAiFilesStore::remove(ContentHandle handle) {
  HttpRequest request;
  request.method = HttpMethod::Delete;
  request.url = file_url(handle.id, "");
  request.headers = auth_headers();
  std::string endpoint = request.url;
  auto sending = client_->send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A file that is already gone counts as removed, so repeating a remove that is then answered
  // with 404 succeeds too.
  if (is_success_status(reply->status) || reply->status == 404)
    co_return std::expected<void, LlmError>();
  co_return std::unexpected(
      openai_files_error(std::move(endpoint), reply->status, reply->headers, &reply->body));
}

}  // namespace vornek::llm
