#include "llm/stores/provider_store_support.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/utf8.hpp"
#include "llm/content/content_detection.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace vornek::llm {

namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_whole_local_file(
    const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                      &std::fclose);
  if (!file) return std::unexpected(std::generic_category().message(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(std::generic_category().message(errno));
      return bytes;
    }
  }
}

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
  if (hint.kind_hint) return {.kind = *hint.kind_hint, .mime = hint.mime_type};
  DetectedContent detected = detect_content_type(bytes, hint.mime_type, hint.display_name);
  return {.kind = detected.kind,
          .mime = hint.mime_type ? hint.mime_type : std::move(detected.mime)};
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> collect_content_stream(
    StreamBody body) {
  std::vector<std::uint8_t> bytes;
  if (body.total_size) bytes.reserve(std::min(*body.total_size, kContentStreamReserveLimit));
  for (;;) {
    std::optional<ContentStreamItem> item = co_await body.stream.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const ByteChunk& chunk = **item;
    if (chunk) bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  co_return bytes;
}

runtime::Awaitable<LocalFileRead> read_local_file(std::string path, bool detect_kind) {
  auto runtime = runtime::Runtime::current();
  if (!runtime) co_return std::unexpected(std::string("no task runtime to read the file on"));
  auto [sender, receiver] = runtime::oneshot<LocalFileRead>();
  const bool queued = runtime->spawn_blocking(
      [sender = std::move(sender), path = std::move(path), detect_kind]() mutable {
        auto bytes = read_whole_local_file(path);
        if (!bytes) {
          sender.send(std::unexpected(std::move(bytes.error())));
          return;
        }
        LocalFileContent content{.bytes = std::move(*bytes)};
        if (detect_kind) content.detected = detect_file_content_type(path);
        sender.send(std::move(content));
      });
  if (!queued) co_return std::unexpected(std::string("the task runtime is shut down"));
  std::optional<LocalFileRead> read = co_await receiver.recv();
  if (!read) co_return std::unexpected(std::string("the task runtime is shut down"));
  co_return std::move(*read);
}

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

}  // namespace vornek::llm
