#pragma once
// ContentStore: where content that messages refer to by handle lives. A store takes content in
// (`put`, which answers a ContentHandle) and gives it back by handle: as a media source
// (`resolve`), whole (`fetch_bytes`), piecewise (`fetch_stream`) or as its description
// (`metadata`); `remove` forgets it. Built-in stores keep content in memory, in local files or in
// a provider's file service; a custom store is made of callbacks.
//
// Stores are shared (std::shared_ptr) and their operations run concurrently from any runtime
// thread. An operation borrows its store: the caller keeps the store alive until the operation's
// awaitable has finished. Every failure is an LlmError value.
//
// Two operations have defaults built on the others, for stores that have nothing better:
// `metadata` asks the store's own `resolve` whether the handle is known and then answers with
// what the handle itself says; `fetch_stream` answers the store's own `fetch_bytes` as a stream
// of one chunk.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/debug_struct.hpp"
#include "llm/content/content_handle.hpp"
#include "llm/content/image_source.hpp"
#include "llm/llm_error.hpp"
#include "llm/stores/content_body.hpp"
#include "llm/stores/content_hint.hpp"
#include "llm/stores/content_metadata.hpp"
#include "llm/stores/content_stream.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  //! The store's type name and the fields it shows; secrets appear as "<redacted>".
  virtual std::string debug_string(common::DebugLayout layout) const = 0;

  //! Stores `body` and answers the handle of the stored content.
  virtual runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                         ContentHint hint) = 0;
  //! The media source through which the content can be reached.
  virtual runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(
      ContentHandle handle) = 0;
  //! The whole content.
  virtual runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) = 0;
  //! By default: this store's `resolve` of the handle; its failure unchanged, else the
  //! handle's own kind, mime_type, byte_size and display_name.
  virtual runtime::Awaitable<std::expected<ContentMetadata, LlmError>> metadata(
      ContentHandle handle);
  //! By default: this store's `fetch_bytes` of the handle; its failure unchanged (no stream),
  //! else the bytes as one chunk (an empty chunk for empty content), then the end.
  virtual runtime::Awaitable<std::expected<ContentStream, LlmError>> fetch_stream(
      ContentHandle handle);
  //! Forgets the content (`delete`; the word is taken in C++). A handle the store does not
  //! know is no failure.
  virtual runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) = 0;
};

}  // namespace vornek::llm
