/*
 * Gathers the steps that stores backed by a provider's file service share: reducing a body to
 * bytes, settling its kind and media type, and adapting a download. put_by_upload picks a branch
 * by the kind of body and either refuses it, wraps an existing file id in a handle, or collects
 * the content and passes it to the store's own upload callback. Files are read on the blocking
 * pool, so a slow disk does not hold up the thread that runs the coroutines.
 */
#include "llm/stores/provider_store_support.hpp"

#include <asio/awaitable.hpp>

#include <memory>

#include "common/blocking_file.hpp"
#include "common/utf8.hpp"
#include "llm/content/content_detection.hpp"
#include "llm/content/content_warnings.hpp"
#include "llm/media/mime_names.hpp"
#include "llm/stores/collect_stream.hpp"
#include "runtime/blocking.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

// Turns transport items into content items and stops for good at the end or the first failure:
// `ended_` is set before either is answered, so later calls give none without touching the body
// again. For a chunk followed by an error, a reader sees the chunk, the mapped error, then none.
class DownloadSource final : public ContentStream::Source {
 public:
  DownloadSource(ByteStream body, std::function<LlmError(std::string)> on_failure)
      : body_(std::move(body)), on_failure_(std::move(on_failure)) {}

  runtime::Awaitable<std::optional<ContentStreamItem>> next() override {
    if (ended_) co_return std::nullopt;
    std::optional<ByteStreamItem> item = co_await body_.next();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (!*item) {
      ended_ = true;
      co_return ContentStreamItem(std::unexpected(on_failure_(std::move(item->error().message))));
    }
    co_return ContentStreamItem(std::move(**item));
  }

 private:
  ByteStream body_;
  std::function<LlmError(std::string)> on_failure_;
  bool ended_ = false;
};

}  // namespace

UploadKind upload_kind(std::span<const std::uint8_t> bytes, const ContentHint& hint) {
  // A hinted kind skips detection altogether, so a missing media type stays none even if the bytes
  // would reveal it.
  if (hint.kind_hint) return {.kind = *hint.kind_hint, .mime = hint.mime_type};
  DetectedContent detected = detect_content_type(bytes, hint.mime_type, hint.display_name);
  // A media type given by the caller outranks the detected one, while the kind comes from
  // detection.
  return {.kind = detected.kind,
          .mime = hint.mime_type ? hint.mime_type : std::move(detected.mime)};
}

runtime::Awaitable<LocalFileRead> read_local_file(std::string path, bool detect_kind) {
  // The job owns its path, as it runs on another thread and must not depend on the caller's
  // string.
  auto reading = runtime::run_blocking([path = std::move(path), detect_kind]() -> LocalFileRead {
    auto bytes = common::read_whole_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error().text));
    LocalFileContent content{.bytes = std::move(*bytes)};
    if (detect_kind) content.detected = detect_file_content_type(path);
    return content;
  });
  LocalFileRead read = co_await std::move(reading);
  co_return read;
}

// Suited to messages, not to opening files: bytes that are not valid UTF-8 are replaced, so the
// result may no longer name the file.
std::string path_text(std::string_view path) {
  return common::utf8_lossy(path);
}

ContentStream download_stream(ByteStream body,
                              std::function<LlmError(std::string message)> on_failure) {
  return ContentStream(std::make_unique<DownloadSource>(std::move(body), std::move(on_failure)));
}

LlmError control_character_error(std::string_view store) {
  return LlmError::invalid_input(std::string(store) +
                                 ": control character in file name or media type");
}

// The content is not looked at: without a kind hint the kind is Other, even if the media type is
// image/png, and the size is whatever the hint says.
ContentHandle handle_from_hint(std::string id, ContentHint hint) {
  return ContentHandle{.id = std::move(id),
                       .kind = hint.kind_hint.value_or(ContentKind::Other),
                       .mime_type = std::move(hint.mime_type),
                       .byte_size = hint.byte_size,
                       .display_name = std::move(hint.display_name)};
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> put_by_upload(ContentBody body,
                                                                         ContentHint hint,
                                                                         UploadPut put,
                                                                         UploadBytes upload) {
  if (auto* bytes = std::get_if<BytesBody>(&body)) {
    auto uploading = upload(std::move(bytes->bytes), std::move(hint));
    auto handle = co_await std::move(uploading);
    co_return handle;
  }
  if (std::holds_alternative<UrlBody>(body))
    co_return std::unexpected(LlmError::unsupported(std::string(put.url_refusal)));
  if (auto* local = std::get_if<LocalPathBody>(&body)) {
    // Passes a copy of the path, since the error text and the file name below still need it.
    auto reading = read_local_file(local->path);
    LocalFileRead read = co_await std::move(reading);
    if (!read)
      co_return std::unexpected(LlmError::request(std::string(put.store) + ": failed to read '" +
                                                  path_text(local->path) + "': " + read.error()));
    hint.display_name = file_name_of_path(hint.display_name, local->path);
    auto uploading = upload(std::move(read->bytes), std::move(hint));
    auto handle = co_await std::move(uploading);
    co_return handle;
  }
  if (auto* file = std::get_if<ProviderFileBody>(&body)) {
    // A file id has meaning only at its own provider, so a foreign one is refused; a matching one
    // becomes a handle without a check that the file exists.
    if (file->provider != put.own)
      co_return std::unexpected(LlmError::unsupported(
          std::string(put.store) + ": ProviderFile from '" +
          std::string(provider_variant_name(file->provider)) +
          "' is not supported by this store (only ProviderId::" +
          std::string(provider_variant_name(put.own)) + " is accepted)" +
          std::string(put.foreign_advice)));
    co_return handle_from_hint(std::move(file->id), std::move(hint));
  }
  // The tests above leave StreamBody; std::get throws for another alternative, so a new kind of
  // body needs its own branch before this. The stream is collected whole first, as the callback
  // takes bytes.
  auto collecting = collect_stream(std::move(std::get<StreamBody>(body)));
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  auto uploading = upload(std::move(*collected), std::move(hint));
  auto handle = co_await std::move(uploading);
  co_return handle;
}

}  // namespace vornek::llm
