/*
 * Puts content into fal.ai storage with two requests, an initiate call that answers a slot and a
 * PUT that fills it, and keeps the resulting file URL as the handle's id. `put` sorts the body by
 * its alternative: URLs and fal file ids become handles at once, while local files and streams are
 * first read into memory. Whatever holds bytes then goes through `upload_detected`, which settles
 * kind and media type, and `upload_bytes`, which does the exchange. The fetch methods work from
 * the handle's id alone and test its scheme before a request is built. Errors of the client pass
 * through unchanged; replies outside the success range become errors of "fal".
 */
#include "llm/stores/fal_storage_store.hpp"

#include <asio/awaitable.hpp>

#include <type_traits>

#include "codec/record.hpp"
#include "common/ascii_case.hpp"
#include "common/debug_quote.hpp"
#include "common/utf8.hpp"
#include "llm/content/content_detection.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/llm_error.hpp"
#include "llm/media/mime_names.hpp"
#include "llm/stores/collect_stream.hpp"
#include "llm/stores/file_store_urls.hpp"
#include "llm/stores/multipart.hpp"
#include "llm/stores/provider_store_support.hpp"
#include "llm/wire/fal.hpp"
#include "llm/wire/wire_read.hpp"
#include "telemetry/trace.hpp"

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

// The tag argument carries the type alone, so the description can be found without a value of it.
// `upload_bytes` relies on it when it turns the request into JSON text; a member not listed here
// has no field in that text.
constexpr auto codec_record(std::type_identity<FalInitiateRequest>) {
  using namespace codec::fields;
  return record("FalInitiateRequest", field("file_name", &FalInitiateRequest::file_name),
                field("content_type", &FalInitiateRequest::content_type));
}

// Shared by both steps of the upload, which `step` tells apart: "initiate upload" with status 500
// and body "busy" reads "FalStorageStore: initiate upload failed (status 500): busy". The body is
// decoded lossily, since an error page need not be valid UTF-8.
LlmError fal_storage_failure(std::string_view step, std::uint16_t status,
                             const std::vector<std::uint8_t>& body) {
  // The status goes into the text only: this error reports fal's answer, not an HTTP reply the
  // retry logic should read.
  return LlmError::provider("fal", "FalStorageStore: " + std::string(step) + " failed (status " +
                                       std::to_string(status) +
                                       "): " + common::utf8_lossy(wire::body_text(body)));
}

constexpr std::string_view kFalStoreName = "FalStorageStore";

// Ids come from JSON, tool arguments among them: only a web URL may become a request, never a
// file: or other URL the transport might open.
bool is_http_url(std::string_view id) {
  return common::starts_with_ascii_nocase(id, "http://") ||
         common::starts_with_ascii_nocase(id, "https://");
}

// Shared by `fetch_bytes` and `fetch_stream`. The text leaves the refused id out, unlike their
// status errors, which quote it.
LlmError not_a_web_url() {
  return LlmError::invalid_input("FalStorageStore: handle id is not an http(s) URL");
}

// Copies the id instead of taking it, because both fetches still quote `handle.id` when the reply
// has a bad status. No header is added, so the key stays out of requests to URLs that a handle
// brought along.
HttpRequest plain_get(const ContentHandle& handle) {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = handle.id;
  return request;
}

}  // namespace

std::string FalStorageStore::debug_string(common::DebugLayout layout) const {
  // A null client is printed as None, so a store without one can still be shown in a log.
  return common::DebugStruct(kFalStoreName)
      .field("client", client_ ? client_->debug_string() : std::string("None"))
      .field("api_key", common::debug_quote(api_key_.debug_string()))
      .field("base_url", common::debug_quote(base_url_))
      .finish(layout);
}

// The parameters are taken by value because the coroutine suspends during the upload, and
// references to a caller's temporaries could dangle by then. `detect_name` and `file_name` are
// separate so that a placeholder file name need not influence detection.
runtime::Awaitable<std::expected<ContentHandle, LlmError>> FalStorageStore::upload_detected(
    std::vector<std::uint8_t> bytes, ContentHint hint, std::optional<std::string> detect_name,
    std::string file_name, std::optional<std::string> display_name) const {
  // Detection runs even when the hint names the kind: its media type serves a hint without one.
  DetectedContent detected = detect_content_type(
      std::span<const std::uint8_t>(bytes), hint.mime_type,
      detect_name ? std::optional<std::string_view>(*detect_name) : std::nullopt);
  // The size is that of the bytes in hand, not `hint.byte_size`, and has to be read before `bytes`
  // is moved into the upload below. The id stays empty until the upload has answered a URL.
  ContentHandle handle{.id = {},
                       .kind = hint.kind_hint.value_or(detected.kind),
                       .mime_type = hint.mime_type ? hint.mime_type : std::move(detected.mime),
                       .byte_size = bytes.size(),
                       .display_name = std::move(display_name)};
  // Derived from the handle's media type, so a known type is both recorded and sent. A fallback
  // chosen here goes to the upload alone; the handle's `mime_type` stays unset.
  std::string content_type = mime_or_octet_stream(handle.mime_type);
  auto uploading = upload_bytes(std::move(bytes), std::move(file_name), std::move(content_type));
  std::expected<std::string, LlmError> url = co_await std::move(uploading);
  if (!url) co_return std::unexpected(std::move(url.error()));
  handle.id = std::move(*url);
  co_return handle;
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> FalStorageStore::put(ContentBody body,
                                                                                ContentHint hint) {
  // Nothing is downloaded for a URL, so size and media type can come from the hint alone and stay
  // unset when it has none.
  if (auto* url = std::get_if<UrlBody>(&body)) {
    ContentKind kind = ContentKind::Other;
    if (hint.kind_hint) {
      kind = *hint.kind_hint;
    } else {
      // With no bytes to look at, the kind is judged from the media type and the URL. This has to
      // come before the handle is built, which moves the URL out of the body. The detected media
      // type is dropped.
      kind = detect_content_type(std::nullopt, hint.mime_type, std::string_view(url->url)).kind;
    }
    co_return ContentHandle{.id = std::move(url->url),
                            .kind = kind,
                            .mime_type = std::move(hint.mime_type),
                            .byte_size = hint.byte_size,
                            .display_name = std::move(hint.display_name)};
  }
  // A file of another provider is refused, because its id means nothing to fal.
  if (auto* file = std::get_if<ProviderFileBody>(&body)) {
    if (file->provider != ProviderId::Fal)
      co_return std::unexpected(
          LlmError::invalid_input("FalStorageStore: cannot accept ProviderFile for provider " +
                                  std::string(provider_variant_name(file->provider)) +
                                  "; only ProviderId::Fal is supported"));
    co_return handle_from_hint(std::move(file->id), std::move(hint));
  }
  // The path is read in full before anything is sent, so an unreadable file costs no upload slot.
  if (auto* local = std::get_if<LocalPathBody>(&body)) {
    auto reading = read_local_file(local->path);
    LocalFileRead read = co_await std::move(reading);
    if (!read)
      co_return std::unexpected(LlmError::request("FalStorageStore: failed to read local file '" +
                                                  path_text(local->path) + "': " + read.error()));
    // Falls back to "upload.bin" if neither the hint nor the path yields a name. Unlike for plain
    // bytes, this name also serves detection and is shown in the handle.
    std::string name =
        file_name_of_path(hint.display_name, local->path).value_or(std::string(kDefaultFileName));
    // Both names have to be settled before the next statement moves `hint` away. With a derived
    // name "cat.png" and no display name in the hint, the handle shows "cat.png"; a display name
    // in the hint wins.
    std::optional<std::string> shown = hint.display_name ? hint.display_name : name;
    auto uploading =
        upload_detected(std::move(read->bytes), std::move(hint), name, name, std::move(shown));
    std::expected<ContentHandle, LlmError> handle = co_await std::move(uploading);
    co_return handle;
  }
  // The collected bytes go back into `put` as a `BytesBody`, which none of the branches above
  // takes, so the recursion is one level deep and streams get the same naming and detection as
  // bytes.
  if (auto* stream = std::get_if<StreamBody>(&body)) {
    auto collecting = collect_stream(std::move(*stream), kMaxStreamBodyBytes, kFalStoreName);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    auto storing = put(BytesBody{std::move(*collected)}, std::move(hint));
    std::expected<ContentHandle, LlmError> handle = co_await std::move(storing);
    co_return handle;
  }
  // The last alternative is taken without a test: `std::get` throws if the body holds anything
  // else, so a new kind of body needs its own branch above.
  auto& bytes = std::get<BytesBody>(body);
  // Without a display name the upload is called "upload.bin", but `detect_name` and `shown` stay
  // unset: the placeholder neither steers detection nor appears in the handle. All three are
  // copied here because `hint` is moved in the call below.
  std::string name = hint.display_name.value_or(std::string(kDefaultFileName));
  std::optional<std::string> detect_name = hint.display_name;
  std::optional<std::string> shown = hint.display_name;
  auto uploading = upload_detected(std::move(bytes.bytes), std::move(hint), std::move(detect_name),
                                   std::move(name), std::move(shown));
  std::expected<ContentHandle, LlmError> handle = co_await std::move(uploading);
  co_return handle;
}

runtime::Awaitable<std::expected<ImageSource, LlmError>> FalStorageStore::resolve(
    ContentHandle handle) {
  co_return ImageSource(UrlSource{std::move(handle.id)});
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> FalStorageStore::fetch_bytes(
    ContentHandle handle) {
  if (!is_http_url(handle.id)) co_return std::unexpected(not_a_web_url());
  // The whole body is read by the client, whose own limit bounds it (256 MiB for the built-in
  // transport).
  auto sending = client_->send(plain_get(handle));
  auto reply = co_await std::move(sending);
  // An error here means that no reply arrived; it is passed on as the client made it. A reply with
  // a bad status is reported separately below, with its body.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status))
    co_return std::unexpected(
        LlmError::provider("fal", "FalStorageStore: fetch_bytes failed for '" + handle.id +
                                      "' (status " + std::to_string(reply->status) +
                                      "): " + common::utf8_lossy(wire::body_text(reply->body))));
  co_return std::move(reply->body);
}

runtime::Awaitable<std::expected<ContentStream, LlmError>> FalStorageStore::fetch_stream(
    ContentHandle handle) {
  if (!is_http_url(handle.id)) co_return std::unexpected(not_a_web_url());
  auto sending = client_->send_streaming(plain_get(handle));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The status is known before the body is read, so a refusal is reported here and its error page
  // is not handed out as content.
  if (!is_success_status(reply->status))
    co_return std::unexpected(
        LlmError::provider("fal", "FalStorageStore: fetch_stream failed for '" + handle.id +
                                      "' (status " + std::to_string(reply->status) + ")"));
  // The callback captures nothing, so it can be called long after this coroutine and its handle
  // are gone.
  co_return download_stream(std::move(reply->body), [](std::string message) {
    return LlmError::request("FalStorageStore: stream read error: " + std::move(message));
  });
}

// The handle is not even looked at, so removal succeeds for ids this store did not make as well.
runtime::Awaitable<std::expected<void, LlmError>> FalStorageStore::remove(ContentHandle) {
  VORNEK_EVENT(telemetry::Level::Warn, kTarget,
               "FalStorageStore: delete is a no-op; fal.ai storage does not expose a delete "
               "endpoint in public APIs");
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<std::expected<std::string, LlmError>> FalStorageStore::upload_bytes(
    std::vector<std::uint8_t> bytes, std::string file_name, std::string content_type) const {
  // The content type becomes the PUT's Content-Type header: refused here, before the initiate
  // request reserves a slot that the PUT could then never fill.
  if (has_control_character(content_type))
    co_return std::unexpected(control_character_error("FalStorageStore"));
  // First request: announces the name and type and asks where the bytes should go.
  HttpRequest initiate;
  initiate.method = HttpMethod::Post;
  initiate.url = base_url_ + "/storage/upload/initiate";
  initiate.headers.emplace_back("Authorization", "Key " + api_key_.expose());
  // `content_type` is copied, not moved, because the PUT below declares the same type.
  initiate = std::move(initiate).with_json_text(
      codec::to_text(FalInitiateRequest{.file_name = file_name, .content_type = content_type}));
  // A key holding a line break would add header lines of its own: refused before sending, and
  // without the key in the text.
  if (auto refused = header_injection_text(initiate.headers, kFalStoreName))
    co_return std::unexpected(LlmError::request(std::move(*refused)));
  auto initiating = client_->send(std::move(initiate));
  auto initiated = co_await std::move(initiating);
  if (!initiated) co_return std::unexpected(std::move(initiated.error()));
  if (!is_success_status(initiated->status))
    co_return std::unexpected(
        fal_storage_failure("initiate upload", initiated->status, initiated->body));
  // The slot holds two URLs: `upload_url` takes the bytes, `file_url` is where they can be read
  // afterwards.
  auto slot = wire::InitiateResponse::from_slice(wire::body_text(initiated->body));
  if (!slot) co_return std::unexpected(serialization_error(slot.error()));

  // A new request, not the first one reused: it would carry the Authorization header along to the
  // address named in the reply.
  HttpRequest put;
  put.method = HttpMethod::Put;
  put.url = std::move(slot->upload_url);
  put.headers.emplace_back("Content-Type", std::move(content_type));
  // The length is given explicitly, so zero bytes within the content do not cut it short.
  put.body.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bytes = {};
  auto putting = client_->send(std::move(put));
  auto uploaded = co_await std::move(putting);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  if (!is_success_status(uploaded->status))
    co_return std::unexpected(fal_storage_failure("byte upload", uploaded->status, uploaded->body));
  // Answered only once the PUT has succeeded; before that the URL would name a file without its
  // content.
  co_return std::move(slot->file_url);
}

}  // namespace vornek::llm
