#include "llm/stores/content_store.hpp"

#include <asio/awaitable.hpp>

#include "llm/stores/one_chunk_stream.hpp"

namespace vornek::llm {

runtime::Awaitable<std::expected<ContentMetadata, LlmError>> ContentStore::metadata(
    ContentHandle handle) {
  // resolve is virtual: a store that replaces it decides which handles are known. Awaitables
  // are named before they are awaited throughout the stores (see runtime/blocking.hpp).
  auto resolving = resolve(handle);
  std::expected<ImageSource, LlmError> resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return ContentMetadata{.kind = handle.kind,
                            .mime_type = std::move(handle.mime_type),
                            .byte_size = handle.byte_size,
                            .display_name = std::move(handle.display_name)};
}

runtime::Awaitable<std::expected<ContentStream, LlmError>> ContentStore::fetch_stream(
    ContentHandle handle) {
  auto fetching = fetch_bytes(std::move(handle));
  std::expected<std::vector<std::uint8_t>, LlmError> bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return one_chunk_stream(std::move(*bytes));
}

}  // namespace vornek::llm
