/*
 * A content store whose operations are callbacks, gathered by a builder and fixed when the store
 * is built. Each operation moves its arguments into the matching callback, awaits the result and
 * passes it on unchanged, failures included. put, resolve and fetch_bytes must be set before
 * build() succeeds; fetch_stream and remove may be left out, and their operations then have a
 * fallback of their own.
 */
#include "llm/stores/custom_content_store.hpp"

#include <asio/awaitable.hpp>

#include "common/debug_quote.hpp"

namespace vornek::llm {

CustomContentStoreBuilder CustomContentStore::builder(std::string name) {
  return CustomContentStoreBuilder(std::move(name));
}

CustomContentStore::CustomContentStore(std::string name, StorePutCallback put,
                                       StoreResolveCallback resolve,
                                       StoreFetchBytesCallback fetch_bytes,
                                       StoreFetchStreamCallback fetch_stream,
                                       StoreRemoveCallback remove)
    : name_(std::move(name)),
      put_(std::move(put)),
      resolve_(std::move(resolve)),
      fetch_bytes_(std::move(fetch_bytes)),
      fetch_stream_(std::move(fetch_stream)),
      remove_(std::move(remove)) {}

// Shows only the name, quoted; the callbacks are left out and the non-exhaustive ending stands for
// them.
std::string CustomContentStore::debug_string(common::DebugLayout layout) const {
  return common::DebugStruct("CustomContentStore")
      .field("name", common::debug_quote(name_))
      .finish_non_exhaustive(layout);
}

// Each operation holds its own reference of the callback while it runs, so that the callable
// stays alive even if the caller drops the store meanwhile.

runtime::Awaitable<std::expected<ContentHandle, LlmError>> CustomContentStore::put(
    ContentBody body, ContentHint hint) {
  // Dereferenced without a null check, as in resolve and fetch_bytes: build() refuses to make a
  // store that lacks one of these three callbacks.
  auto callback = put_;
  auto putting = (*callback)(std::move(body), std::move(hint));
  std::expected<ContentHandle, LlmError> result = co_await std::move(putting);
  co_return result;
}

runtime::Awaitable<std::expected<ImageSource, LlmError>> CustomContentStore::resolve(
    ContentHandle handle) {
  auto callback = resolve_;
  auto resolving = (*callback)(std::move(handle));
  std::expected<ImageSource, LlmError> result = co_await std::move(resolving);
  co_return result;
}

runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>>
CustomContentStore::fetch_bytes(ContentHandle handle) {
  auto callback = fetch_bytes_;
  auto fetching = (*callback)(std::move(handle));
  std::expected<std::vector<std::uint8_t>, LlmError> result = co_await std::move(fetching);
  co_return result;
}

runtime::Awaitable<std::expected<ContentStream, LlmError>> CustomContentStore::fetch_stream(
    ContentHandle handle) {
  if (!fetch_stream_) {
    // The qualified name calls the base version directly; an unqualified call would come back here
    // and recurse without end. The base awaits fetch_bytes, and so the fetch_bytes callback, then
    // wraps the result: 5 bytes of content become one 5-byte chunk, then the end.
    auto fallback_fetching = ContentStore::fetch_stream(std::move(handle));
    std::expected<ContentStream, LlmError> fallback = co_await std::move(fallback_fetching);
    co_return fallback;
  }
  auto callback = fetch_stream_;
  auto streaming = (*callback)(std::move(handle));
  std::expected<ContentStream, LlmError> result = co_await std::move(streaming);
  co_return result;
}

runtime::Awaitable<std::expected<void, LlmError>> CustomContentStore::remove(ContentHandle handle) {
  // Without a callback, removal succeeds and does nothing, so a later resolve or fetch of the same
  // handle still reaches its callback.
  if (!remove_) co_return std::expected<void, LlmError>();
  auto callback = remove_;
  auto removing = (*callback)(std::move(handle));
  std::expected<void, LlmError> result = co_await std::move(removing);
  co_return result;
}

// Like the other setters, replaces a callback set earlier, so the last call wins. It returns an
// lvalue while build() needs an rvalue, so a chain through this overload has to be passed through
// std::move before build().
CustomContentStoreBuilder& CustomContentStoreBuilder::put(StorePutCallback callback) & {
  put_ = std::move(callback);
  return *this;
}
CustomContentStoreBuilder& CustomContentStoreBuilder::resolve(StoreResolveCallback callback) & {
  resolve_ = std::move(callback);
  return *this;
}
CustomContentStoreBuilder& CustomContentStoreBuilder::fetch_bytes(
    StoreFetchBytesCallback callback) & {
  fetch_bytes_ = std::move(callback);
  return *this;
}
CustomContentStoreBuilder& CustomContentStoreBuilder::fetch_stream(
    StoreFetchStreamCallback callback) & {
  fetch_stream_ = std::move(callback);
  return *this;
}
CustomContentStoreBuilder& CustomContentStoreBuilder::remove(StoreRemoveCallback callback) & {
  remove_ = std::move(callback);
  return *this;
}

std::expected<std::shared_ptr<CustomContentStore>, LlmError> CustomContentStoreBuilder::build() && {
  // Everything moves out first: whatever the outcome, the builder keeps nothing alive.
  std::string name = std::move(name_);
  StorePutCallback put = std::move(put_);
  StoreResolveCallback resolve = std::move(resolve_);
  StoreFetchBytesCallback fetch_bytes = std::move(fetch_bytes_);
  StoreFetchStreamCallback fetch_stream = std::move(fetch_stream_);
  StoreRemoveCallback remove = std::move(remove_);
  // The required callbacks are checked in a fixed order and the first one missing is reported:
  // with both put and fetch_bytes unset, the error names put. A failed build has already emptied
  // the builder, so a retry must set everything again.
  if (!put)
    return std::unexpected(
        LlmError::request("CustomContentStore::builder: missing `put` callback"));
  if (!resolve)
    return std::unexpected(
        LlmError::request("CustomContentStore::builder: missing `resolve` callback"));
  if (!fetch_bytes)
    return std::unexpected(
        LlmError::request("CustomContentStore::builder: missing `fetch_bytes` callback"));
  // fetch_stream and remove may still be null here; the operations of the same names test for that
  // on each call.
  return std::shared_ptr<CustomContentStore>(
      new CustomContentStore(std::move(name), std::move(put), std::move(resolve),
                             std::move(fetch_bytes), std::move(fetch_stream), std::move(remove)));
}

}  // namespace vornek::llm
