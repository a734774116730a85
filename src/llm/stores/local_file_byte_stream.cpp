#include "llm/stores/local_file_byte_stream.hpp"

#include <asio/awaitable.hpp>
#include <vector>

#include "common/utf8.hpp"
#include "runtime/blocking.hpp"

namespace vornek::llm {

LocalFileByteStream::LocalFileByteStream(common::BlockingFile file, std::string path,
                                         std::size_t chunk_capacity)
    : file_(std::make_shared<common::BlockingFile>(std::move(file))),
      path_(std::move(path)),
      chunk_capacity_(chunk_capacity) {}

runtime::Awaitable<std::optional<ContentStreamItem>> LocalFileByteStream::next() {
  if (!file_) co_return std::nullopt;
  using Read = std::expected<std::vector<std::uint8_t>, std::string>;
  auto reading = runtime::run_blocking([file = file_, capacity = chunk_capacity_]() -> Read {
    std::vector<std::uint8_t> buffer(capacity);
    auto n = file->read_some(buffer);
    if (!n) return std::unexpected(std::move(n.error().text));
    buffer.resize(*n);
    return buffer;
  });
  Read read = co_await std::move(reading);
  if (!read) {
    file_.reset();  // the reader is the last owner once the read has answered: this closes it
    co_return std::optional<ContentStreamItem>(
        std::in_place, std::unexpect,
        LlmError::request("LocalFileContentStore: read error for '" + common::utf8_lossy(path_) +
                          "': " + read.error()));
  }
  if (read->empty()) {
    file_.reset();
    co_return std::nullopt;
  }
  co_return std::optional<ContentStreamItem>(
      std::in_place, std::make_shared<const std::vector<std::uint8_t>>(std::move(*read)));
}

}  // namespace vornek::llm
