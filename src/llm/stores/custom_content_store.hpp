#pragma once
// CustomContentStore: a content store whose operations are callbacks that the host program
// supplies (from JavaScript, each callback wraps a threadsafe function). It is assembled by a
// CustomContentStoreBuilder, which insists on the three callbacks without which a store cannot
// work: `put`, `resolve` and `fetch_bytes`. Without a `fetch_stream` callback the store answers
// its `fetch_bytes` as one chunk; without a `remove` callback removal succeeds doing nothing;
// `metadata` is always the default (ContentStore).
//
// Callbacks are shared: the builder and the store each hold one reference of every callback
// they were given, and drop it with themselves. A failed build drops them at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/stores/content_store.hpp"

namespace vornek::llm {

template <class Result, class... Args>
using SharedStoreCallback = std::shared_ptr<
    const std::function<runtime::Awaitable<std::expected<Result, LlmError>>(Args...)>>;

using StorePutCallback = SharedStoreCallback<ContentHandle, ContentBody, ContentHint>;
using StoreResolveCallback = SharedStoreCallback<ImageSource, ContentHandle>;
using StoreFetchBytesCallback = SharedStoreCallback<std::vector<std::uint8_t>, ContentHandle>;
using StoreFetchStreamCallback = SharedStoreCallback<ContentStream, ContentHandle>;
using StoreRemoveCallback = SharedStoreCallback<void, ContentHandle>;

class CustomContentStoreBuilder;

class CustomContentStore final : public ContentStore {
 public:
  //! A builder for a store called `name`, holding no callbacks.
  static CustomContentStoreBuilder builder(std::string name);

  //! "CustomContentStore { name: \"{name}\", .. }": the callbacks are not shown.
  std::string debug_string(common::DebugLayout layout) const override;

  runtime::Awaitable<std::expected<ContentHandle, LlmError>> put(ContentBody body,
                                                                 ContentHint hint) override;
  runtime::Awaitable<std::expected<ImageSource, LlmError>> resolve(ContentHandle handle) override;
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> fetch_bytes(
      ContentHandle handle) override;
  runtime::Awaitable<std::expected<ContentStream, LlmError>> fetch_stream(
      ContentHandle handle) override;
  runtime::Awaitable<std::expected<void, LlmError>> remove(ContentHandle handle) override;

  const std::string& name() const noexcept { return name_; }

 private:
  friend class CustomContentStoreBuilder;
  CustomContentStore(std::string name, StorePutCallback put, StoreResolveCallback resolve,
                     StoreFetchBytesCallback fetch_bytes, StoreFetchStreamCallback fetch_stream,
                     StoreRemoveCallback remove);

  std::string name_;
  StorePutCallback put_;                   //!< never null
  StoreResolveCallback resolve_;           //!< never null
  StoreFetchBytesCallback fetch_bytes_;    //!< never null
  StoreFetchStreamCallback fetch_stream_;  //!< null: the default one-chunk stream
  StoreRemoveCallback remove_;             //!< null: removal does nothing
};

class CustomContentStoreBuilder {
 public:
  explicit CustomContentStoreBuilder(std::string name) : name_(std::move(name)) {}

  // Each setter replaces (and so releases) a callback set before for the same operation.
  CustomContentStoreBuilder& put(StorePutCallback callback) &;
  CustomContentStoreBuilder& resolve(StoreResolveCallback callback) &;
  CustomContentStoreBuilder& fetch_bytes(StoreFetchBytesCallback callback) &;
  CustomContentStoreBuilder& fetch_stream(StoreFetchStreamCallback callback) &;
  CustomContentStoreBuilder& remove(StoreRemoveCallback callback) &;
  CustomContentStoreBuilder&& put(StorePutCallback callback) && {
    return std::move(put(std::move(callback)));
  }
  CustomContentStoreBuilder&& resolve(StoreResolveCallback callback) && {
    return std::move(resolve(std::move(callback)));
  }
  CustomContentStoreBuilder&& fetch_bytes(StoreFetchBytesCallback callback) && {
    return std::move(fetch_bytes(std::move(callback)));
  }
  CustomContentStoreBuilder&& fetch_stream(StoreFetchStreamCallback callback) && {
    return std::move(fetch_stream(std::move(callback)));
  }
  CustomContentStoreBuilder&& remove(StoreRemoveCallback callback) && {
    return std::move(remove(std::move(callback)));
  }

  //! The store, or the first missing required callback, checked in the order put, resolve,
  //! fetch_bytes: "CustomContentStore::builder: missing `put` callback" (Request kind). The
  //! builder is emptied either way: a failed build keeps no callback alive.
  std::expected<std::shared_ptr<CustomContentStore>, LlmError> build() &&;

 private:
  std::string name_;
  StorePutCallback put_;
  StoreResolveCallback resolve_;
  StoreFetchBytesCallback fetch_bytes_;
  StoreFetchStreamCallback fetch_stream_;
  StoreRemoveCallback remove_;
};

}  // namespace vornek::llm
