#include "llm/cached_model.hpp"

#include <asio/awaitable.hpp>

#include <mutex>
#include <shared_mutex>

#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the caching coroutine and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

runtime::Awaitable<std::expected<ModelResponse, LlmError>> CachedModel::complete_through_cache(
    std::shared_ptr<CachedModel> self, ModelRequest request) {
  const std::optional<RequestCacheKey> key = request_cache_key(request, self->inner()->model_id());
  if (key) {
    if (std::optional<ModelResponse> hit = self->lookup(*key)) {
      VORNEK_DEBUG(CachedModel::kTarget, "cache hit", field("key", key->key));
      co_return std::move(*hit);
    }
  }
  auto call = self->inner()->complete(std::move(request));
  std::expected<ModelResponse, LlmError> outcome = co_await std::move(call);
  if (outcome && key) self->store(*key, *outcome);
  co_return outcome;
}

std::shared_ptr<CachedModel> CachedModel::create(std::shared_ptr<CompletionModel> inner,
                                                 std::uint64_t ttl_seconds, std::size_t max_entries,
                                                 CacheStrategy strategy, Clock clock) {
  return std::make_shared<CachedModel>(std::move(inner), ttl_seconds, max_entries, strategy,
                                       std::move(clock));
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> CachedModel::complete(
    ModelRequest request) {
  if (strategy_ == CacheStrategy::None) return inner_->complete(std::move(request));
  return complete_through_cache(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> CachedModel::stream(
    ModelRequest request) {
  return inner_->stream(std::move(request));
}

bool CachedModel::fresh(TimePoint inserted_at, TimePoint at) const {
  // In 128 bits: a time to live of up to 2^64 - 1 seconds is far beyond any clock's range, and
  // an entry stamped after `at` (a clock that went back) counts as no age at all.
  __extension__ typedef __int128 Wide;
  const Wide age_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at - inserted_at).count();
  return age_ns <= Wide(ttl_seconds_) * 1'000'000'000;
}

std::optional<ModelResponse> CachedModel::lookup(const RequestCacheKey& key) const {
  const TimePoint at = now();
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(key.key);
  if (found == entries_.end()) return std::nullopt;
  const Entry& entry = found->second;
  if (entry.digest != key.digest || !fresh(entry.inserted_at, at)) return std::nullopt;
  return entry.response;
}

void CachedModel::store(const RequestCacheKey& key, const ModelResponse& response) {
  Entry entry{response, {}, key.digest};
  std::unique_lock lock(mutex_);
  if (!entries_.empty() && entries_.size() >= max_entries_ && !entries_.contains(key.key)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.inserted_at < oldest->second.inserted_at) oldest = it;
    }
    entries_.erase(oldest);
  }
  entry.inserted_at = now();
  entries_.insert_or_assign(key.key, std::move(entry));
}

}  // namespace vornek::llm
