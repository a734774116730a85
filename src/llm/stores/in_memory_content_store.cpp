/*
 * Keeps content records in a map from handle id to record, guarded by one mutex. A put turns its
 * body into a record, draining a stream completely first, and inserts it under a new id. The
 * reading operations copy the record out through find() and then work on that copy without the
 * lock, using only the id of the handle they are given. An exception during an insertion or a
 * record copy sets a flag that makes later puts, reads and removals answer an error.
 */
#include "llm/stores/in_memory_content_store.hpp"

#include <asio/awaitable.hpp>
#include <span>

#include "common/base64.hpp"
#include "common/debug_struct.hpp"
#include "llm/content/content_detection.hpp"
#include "llm/media/mime_names.hpp"
#include "llm/stores/collect_stream.hpp"
#include "llm/stores/store_handle_id.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

namespace {

constexpr const char* kInMemoryStoreName = "InMemoryContentStore";

// `operation` goes into the text as given; remove() passes "delete", not its own name.
LlmError poisoned_during(const char* operation) {
  return LlmError::request(std::string("internal: ") + kInMemoryStoreName +
                           ": mutex poisoned during " + operation);
}

// The record of content given whole: detected from its bytes unless the hint names a kind.
template <class Record>
Record record_of_bytes(std::vector<std::uint8_t> bytes, const ContentHint& hint) {
  Record record;
  record.kind = hint.kind_hint.value_or(ContentKind::Other);
  record.mime_type = hint.mime_type;
  // With a kind hint no detection runs at all, so a missing media type stays missing. Without one,
  // detection supplies the kind, and its media type only fills a gap the hint left.
  if (!hint.kind_hint) {
    DetectedContent detected = detect_content_type(std::span<const std::uint8_t>(bytes),
                                                   hint.mime_type, hint.display_name);
    record.kind = detected.kind;
    if (!record.mime_type) record.mime_type = std::move(detected.mime);
  }
  // The size must be read before the next line moves the vector away. It is the real length;
  // hint.byte_size plays no part here.
  record.byte_size = bytes.size();
  record.body = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return record;
}

}  // namespace

std::string InMemoryContentStore::debug_string(common::DebugLayout layout) const {
  std::size_t len;
  bool poisoned;
  {
    // Both values are read under one lock, so they describe the same moment; formatting happens
    // after it is released. Unlike the other operations this one still answers once the store is
    // poisoned.
    std::lock_guard lock(mutex_);
    len = inner_.size();
    poisoned = poisoned_;
  }
  std::string inner = common::DebugStruct("Mutex")
                          .field("len", std::to_string(len))
                          .field("poisoned", poisoned ? "true" : "false")
                          .finish(layout);
  return common::DebugStruct(kInMemoryStoreName).field("inner", std::move(inner)).finish(layout);
}

std::expected<void, LlmError> InMemoryContentStore::insert(std::string id, StoredRecord record) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(poisoned_during("put"));
  // The try block sits inside the lock's scope, so the flag is set before another thread can see
  // the map. The exception still reaches the caller of put().
  try {
    inner_.insert_or_assign(std::move(id), std::move(record));
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

std::expected<InMemoryContentStore::StoredRecord, LlmError> InMemoryContentStore::find(
    const std::string& id, const char* operation) const {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(poisoned_during(operation));
  auto found = inner_.find(id);
  if (found == inner_.end()) {
    // The map is no longer needed, so the error text is built without holding up other threads.
    lock.unlock();
    return std::unexpected(LlmError::request(std::string("internal: ") + kInMemoryStoreName +
                                             ": handle '" + id + "' not found"));
  }
  try {
    // Returns a copy, whose strings may need allocation; that is why a read can poison the store
    // too. The body of an inline record is a shared pointer, so its bytes are not duplicated.
    return found->second;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

runtime::Awaitable<std::expected<ContentHandle, LlmError>> InMemoryContentStore::put(
    ContentBody body, ContentHint hint) {
  std::string id = new_store_handle_id();
  StoredRecord record;
  if (auto* bytes = std::get_if<BytesBody>(&body)) {
    record = record_of_bytes<StoredRecord>(std::move(bytes->bytes), hint);
  } else if (auto* stream = std::get_if<StreamBody>(&body)) {
    auto collecting = collect_stream(std::move(*stream));
    std::expected<std::vector<std::uint8_t>, LlmError> collected = co_await std::move(collecting);
    // A stream that fails partway leaves nothing behind, since the map has not been touched yet.
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    record = record_of_bytes<StoredRecord>(std::move(*collected), hint);
  } else if (auto* url = std::get_if<UrlBody>(&body)) {
    // Only the kind is detected from the URL's name; a media type guessed from an extension
    // would claim more than the store knows.
    record.kind = hint.kind_hint ? *hint.kind_hint
                                 : detect_content_type(std::nullopt, hint.mime_type, url->url).kind;
    record.mime_type = hint.mime_type;
    // The hint's size is taken over unchecked, and stays empty when the hint has none. The same
    // holds for local paths and provider files below.
    record.byte_size = hint.byte_size;
    record.body = std::move(*url);
  } else if (auto* local = std::get_if<LocalPathBody>(&body)) {
    std::optional<std::string> name = file_name_of_path(std::nullopt, local->path);
    // Detection gets no bytes, only the media type hint and the file name, so the path need not
    // exist for the put to succeed.
    DetectedContent detected = detect_content_type(std::nullopt, hint.mime_type, name);
    record.kind = hint.kind_hint.value_or(detected.kind);
    record.mime_type = hint.mime_type ? hint.mime_type : std::move(detected.mime);
    record.byte_size = hint.byte_size;
    record.body = std::move(*local);
  } else {
    // The last alternative is taken for granted: std::get throws std::bad_variant_access if the
    // body holds another type, so a new body type needs its own branch above.
    auto& file = std::get<ProviderFileBody>(body);
    record.kind = hint.kind_hint.value_or(ContentKind::Other);
    record.mime_type = hint.mime_type;
    record.byte_size = hint.byte_size;
    record.body = std::move(file);
  }
  // Only the hint sets the display name; the file name found for a local path serves detection
  // alone.
  record.display_name = hint.display_name;

  // The handle is filled from copies before the record and the id are moved into insert(), and is
  // answered only if the insertion succeeds.
  ContentHandle handle{.id = id,
                       .kind = record.kind,
                       .mime_type = record.mime_type,
                       .byte_size = record.byte_size,
                       .display_name = record.display_name};
  if (auto inserted = insert(std::move(id), std::move(record)); !inserted)
    co_return std::unexpected(std::move(inserted.error()));
  co_return handle;
}

runtime::Awaitable<std::expected<ImageSource, LlmError>> InMemoryContentStore::resolve(
    ContentHandle handle) {
  std::expected<StoredRecord, LlmError> record = find(handle.id, "resolve");
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (const auto* bytes = std::get_if<InlineBytes>(&record->body))
    co_return ImageSource(Base64Source{common::base64_encode(**bytes)});
  // Moving out of `record` is fine because it is this call's own copy; the stored record keeps its
  // URL, path or file id and can be resolved again.
  if (auto* url = std::get_if<UrlBody>(&record->body))
    co_return ImageSource(UrlSource{std::move(url->url)});
  if (auto* local = std::get_if<LocalPathBody>(&record->body))
    co_return ImageSource(FileSource{std::move(local->path)});
  auto& file = std::get<ProviderFileBody>(record->body);
  co_return ImageSource(ProviderFileSource{file.provider, std::move(file.id)});
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>>
InMemoryContentStore::fetch_bytes(ContentHandle handle) {
  std::expected<StoredRecord, LlmError> record = find(handle.id, "fetch_bytes");
  if (!record) co_return std::unexpected(std::move(record.error()));
  const auto* bytes = std::get_if<InlineBytes>(&record->body);
  if (!bytes)
    co_return std::unexpected(LlmError::unsupported(
        "InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that "
        "knows how to materialize URL / file / provider-file refs"));
  // The stored bytes are const and may be shared with other readers, so the caller gets a full
  // copy of its own.
  co_return std::vector<std::uint8_t>(**bytes);
}

runtime::Awaitable<std::expected<ContentMetadata, LlmError>> InMemoryContentStore::metadata(
    ContentHandle handle) {
  std::expected<StoredRecord, LlmError> record = find(handle.id, "metadata");
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return ContentMetadata{.kind = record->kind,
                            .mime_type = std::move(record->mime_type),
                            .byte_size = record->byte_size,
                            .display_name = std::move(record->display_name)};
}

runtime::Awaitable<std::expected<void, LlmError>> InMemoryContentStore::remove(
    ContentHandle handle) {
  StoredRecord removed;  // its bytes are released after the lock
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) co_return std::unexpected(poisoned_during("delete"));
    auto found = inner_.find(handle.id);
    // An unknown id is no error: removing the same handle twice succeeds both times. A reader that
    // copied the record earlier still shares its bytes, which live until the last share is gone.
    if (found != inner_.end()) {
      removed = std::move(found->second);
      inner_.erase(found);
    }
  }
  co_return std::expected<void, LlmError>();
}

}  // namespace vornek::llm
