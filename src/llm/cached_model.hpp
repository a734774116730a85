#pragma once
// CachedModel: a chat model that answers a repeated one-shot completion from memory. Successful
// responses of the wrapped model are kept for `ttl_seconds` under the request's cache key
// (cache_key.hpp); at most `max_entries` are kept (0 counts as 1), the oldest going first. Errors
// are never kept, streams never cached, nothing is written to disk.
//
// An entry answers only a request whose digest of all fields equals the one stored with it: a
// request that shares the key but differs anywhere is a miss, and its response then replaces
// the entry. A request without a JSON text for its messages bypasses the cache entirely.
//
// A hit logs a DEBUG event (target "vornek_llm::cache") "cache hit" with the field `key`;
// misses and stores are not logged.
//
// Shared by concurrent calls: lookups share a lock, a store holds it alone, and no lock is held
// while the wrapped model works. Two concurrent misses of one request both call the model; the
// later store wins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/shared_mutex.hpp"
#include "llm/cache_key.hpp"
#include "llm/completion_model.hpp"

namespace vornek::llm {

//! Whether the wrapper caches: None passes every call through; the other three use the response
//! cache alike.
enum class CacheStrategy : std::uint8_t { None, ContentHash, AnthropicEphemeral, Auto };

class CachedModel final : public CompletionModel, public std::enable_shared_from_this<CachedModel> {
 public:
  static constexpr const char* kTarget = "vornek_llm::cache";

  using TimePoint = std::chrono::steady_clock::time_point;
  //! Where the wrapper reads the time: steady_clock::now unless a test puts its own.
  using Clock = std::function<TimePoint()>;

  //! `inner` must not be null. `clock` empty: std::chrono::steady_clock::now.
  static std::shared_ptr<CachedModel> create(std::shared_ptr<CompletionModel> inner,
                                             std::uint64_t ttl_seconds, std::size_t max_entries,
                                             CacheStrategy strategy, Clock clock = {});

  const std::shared_ptr<CompletionModel>& inner() const noexcept { return inner_; }
  std::uint64_t ttl_seconds() const noexcept { return ttl_seconds_; }
  std::size_t max_entries() const noexcept { return max_entries_; }
  CacheStrategy strategy() const noexcept { return strategy_; }

  //! The inner model's id.
  std::string model_id() const override { return inner_->model_id(); }
  //! Through the cache, unless the strategy is None.
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  //! The inner model's stream; the cache takes no part.
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  CachedModel(std::shared_ptr<CompletionModel> inner, std::uint64_t ttl_seconds,
              std::size_t max_entries, CacheStrategy strategy, Clock clock)
      : inner_(std::move(inner)),
        ttl_seconds_(ttl_seconds),
        max_entries_(max_entries),
        strategy_(strategy),
        clock_(std::move(clock)) {}

 private:
  //! The cached form of complete(): look up, else call the inner model and store its success.
  static runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete_through_cache(
      std::shared_ptr<CachedModel> self, ModelRequest request);
  //! A copy of the response stored for `key` when it is fresh (its age at most ttl_seconds)
  //! and was stored for a request with the same digest; none otherwise.
  std::optional<ModelResponse> lookup(const RequestCacheKey& key) const;
  //! Stores a copy of `response` under `key`, stamped now: replaces an entry of the same key,
  //! and otherwise first evicts the oldest entry when the map is full.
  void store(const RequestCacheKey& key, const ModelResponse& response);

  struct Entry {
    ModelResponse response;
    TimePoint inserted_at;
    common::Sha256Digest digest;
  };

  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  bool fresh(TimePoint inserted_at, TimePoint at) const;

  std::shared_ptr<CompletionModel> inner_;
  std::uint64_t ttl_seconds_;
  std::size_t max_entries_;
  CacheStrategy strategy_;
  Clock clock_;
  mutable common::WriterFirstSharedMutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace vornek::llm
