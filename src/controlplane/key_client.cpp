#include "controlplane/key_client.hpp"

#include <asio/awaitable.hpp>

#include <limits>
#include <shared_mutex>
#include <utility>

#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::controlplane {

namespace {

constexpr std::string_view kTarget = "vornek_controlplane::client::key_client";

// A lifetime beyond what seconds can count is as good as none ending.
std::optional<std::chrono::seconds> ttl_of(std::optional<std::uint64_t> ttl_secs) {
  if (!ttl_secs) return std::nullopt;
  constexpr auto kMost = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*ttl_secs, kMost)));
}

}  // namespace

bool CachedKey::fresh_at(std::chrono::steady_clock::time_point now) const {
  if (!ttl) return true;
  // Compared in whole seconds, so that a lifetime near the limit of seconds does not overflow
  // the clock's nanoseconds; for a whole-second ttl, floor(elapsed) < ttl iff elapsed < ttl.
  return std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at) < *ttl;
}

std::optional<std::string> StaticKeyResolver::resolve(std::string_view provider,
                                                      const std::optional<std::string>&) {
  auto found = keys_.find(provider);
  if (found == keys_.end()) return std::nullopt;
  return found->second.expose();
}

KeyClient::KeyClient(Clock clock, std::chrono::nanoseconds prewarm_limit)
    : clock_(std::move(clock)), prewarm_limit_(prewarm_limit) {}

void KeyClient::bind_outbound(Sender outbound) {
  std::optional<Sender> previous;  // let go outside the lock
  std::unique_lock lock(outbound_mutex_);
  previous = std::exchange(outbound_, std::move(outbound));
}

bool KeyClient::cached_fresh(std::string_view provider) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = cache_.find(provider);
  return found != cache_.end() && found->second.fresh_at(now);
}

std::optional<KeyClient::Pending> KeyClient::take_pending(const common::Uuid& request_id) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(request_id);
  if (found == pending_.end()) return std::nullopt;
  Pending entry = std::move(found->second);
  pending_.erase(found);
  return entry;
}

runtime::Awaitable<std::expected<void, ControlPlaneError>> KeyClient::pre_warm(
    std::vector<std::string> providers) {
  std::optional<Sender> outbound;
  {
    std::shared_lock lock(outbound_mutex_);
    outbound = outbound_;
  }
  if (!outbound)
    co_return std::unexpected(
        ControlPlaneError::transport("key client has no bound session outbound (not connected)"));
  for (const std::string& provider : providers) {
    if (cached_fresh(provider)) continue;
    const common::Uuid request_id = common::Uuid::new_v4();
    auto [signal, answered] = runtime::oneshot<std::monostate>();
    {
      std::lock_guard lock(mutex_);
      pending_.insert_or_assign(request_id, Pending{provider, std::move(signal)});
    }
    auto sending =
        outbound->send(WorkerToServer(KeyRequestFrame{kEnvelopeVersion, request_id, provider}));
    if (auto sent = co_await std::move(sending); !sent) {
      (void)take_pending(request_id);  // its signal goes outside the lock
      co_return std::unexpected(
          ControlPlaneError::transport("worker outbound closed before KeyRequest"));
    }
    auto waiting = runtime::timeout(prewarm_limit_, answered.recv());
    auto woke = co_await std::move(waiting);
    // No value: the signal's sender went without signalling.
    if (!woke || !*woke) {
      (void)take_pending(request_id);  // its signal goes outside the lock
      VORNEK_DEBUG(kTarget, "pre_warm: no key response (timeout or dropped); leaving uncached",
                   field("provider", provider));
    }
  }
  co_return std::expected<void, ControlPlaneError>();
}

void KeyClient::on_key_response(KeyResponseFrame response) {
  std::optional<Pending> entry = take_pending(response.request_id);
  if (!entry) {
    VORNEK_DEBUG(kTarget, "on_key_response with no pending request (late/duplicate); dropping",
                 field("request_id", response.request_id.to_string()));
    return;
  }
  if (response.key) {
    CachedKey fetched{common::SecretString(std::move(*response.key)), clock_(),
                      ttl_of(response.ttl_secs), response.version};
    std::lock_guard lock(mutex_);
    auto found = cache_.find(entry->provider);
    if (found == cache_.end()) {
      cache_.emplace(entry->provider, std::move(fetched));
    } else if (found->second.version <= fetched.version) {
      found->second = std::move(fetched);
    }
  }
  // A pre-warm that gave up already is no longer there to be told.
  (void)entry->signal.send(std::monostate{});
}

std::optional<std::string> KeyClient::resolve(std::string_view provider,
                                              const std::optional<std::string>&) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = cache_.find(provider);
  if (found == cache_.end() || !found->second.fresh_at(now)) return std::nullopt;
  return found->second.key.expose();
}

}  // namespace vornek::controlplane
