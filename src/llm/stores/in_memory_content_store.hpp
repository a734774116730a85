#pragma once
// InMemoryContentStore: the store that keeps everything in process memory. Bytes and streams
// are held inline; a URL, a local path or a provider file is kept as a reference and never
// fetched, opened or examined. `resolve` answers inline bytes as base64; `fetch_bytes` answers
// only inline bytes; `metadata` answers from the store's own record, not from the handle.
// Nothing survives the store object, and handles of one store mean nothing to another.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "llm/stores/content_store.hpp"

namespace vornek::llm {

class InMemoryContentStore final : public ContentStore {
 public:
  InMemoryContentStore() = default;

  //! "InMemoryContentStore { inner: Mutex { len: {entries}, poisoned: {false|true} } }"
  std::string debug_string(common::DebugLayout layout) const override;

  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  runtime::Awaitable<std::expected<ContentMetadata, LlmError>> metadata(
      ContentHandle handle) override;
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

 private:
  using InlineBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  //! Inline bytes, a URL, a local path, a provider file.
  using RecordBody = std::variant<InlineBytes, UrlBody, LocalPathBody, ProviderFileBody>;

  struct StoredRecord {
    ContentKind kind = ContentKind::Other;
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> byte_size;
    std::optional<std::string> display_name;
    RecordBody body;
  };

  // The lock is held for one insertion, one removal or one copy of a record (inline bytes are
  // shared, so a copy never copies content), and never while waiting.
  std::expected<void, LlmError> insert(std::string id, StoredRecord record);
  std::expected<StoredRecord, LlmError> find(const std::string& id, const char* operation) const;

  mutable std::mutex mutex_;
  //! Set when an operation ended by an exception while holding the lock; the map is not
  //! trusted after that.
  mutable bool poisoned_ = false;
  std::unordered_map<std::string, StoredRecord> inner_;
};

}  // namespace vornek::llm
