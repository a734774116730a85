#pragma once
// The worker's key client: provider API keys fetched from the control plane instead of held by
// the worker. Before an assignment runs, pre_warm() asks for the keys of the configured
// providers over the session's outbound queue and waits a bounded time for each answer; the
// session hands every KeyResponse to on_key_response(), which caches it by provider. While the
// assignment runs, providers reach the cache through the process-wide key-resolver chain, in
// which the worker registers the client (llm/api_keys.hpp). A key that does not come in time is
// left to the rest of the chain, the environment variables last.
//
// The client outlives sessions: each session rebinds it to its own queue, and between sessions
// it keeps the last one, closed, so a pre-warm then fails at once instead of waiting.
//
// Keys are held as SecretString and leave only through resolve(): no log line or error text
// carries one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret_string.hpp"
#include "common/shared_mutex.hpp"
#include "common/uuid.hpp"
#include "controlplane/control_plane_error.hpp"
#include "controlplane/frames.hpp"
#include "llm/api_keys.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::controlplane {

//! How long a pre-warm waits for the answer to one KeyRequest, counted from its queueing.
inline constexpr std::chrono::seconds kPrewarmTimeout{5};

//! One provider's key as the control plane last gave it.
struct CachedKey {
  common::SecretString key;
  std::chrono::steady_clock::time_point fetched_at;
  std::optional<std::chrono::seconds> ttl;  //!< none: never expires
  std::uint64_t version = 0;

  //! Whether it may still be used at `now`: less than `ttl` after it was fetched.
  bool fresh_at(std::chrono::steady_clock::time_point now) const;
};

//! The fixed keys of a worker's configuration, answered before the control plane's. The map is
//! a copy: later changes of the configuration do not reach it.
class StaticKeyResolver final : public llm::KeyResolver {
 public:
  explicit StaticKeyResolver(const std::map<std::string, common::SecretString>& keys)
      : keys_(keys.begin(), keys.end()) {}

  //! The key configured for exactly `provider`; `place` is not used.
  std::optional<std::string> resolve(std::string_view provider,
                                     const std::optional<std::string>& place) override;

 private:
  std::map<std::string, common::SecretString, std::less<>> keys_;
};

class KeyClient final : public llm::KeyResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sender = runtime::BoundedSender<WorkerToServer>;

  //! `clock` stamps answers and judges freshness; `prewarm_limit` bounds each wait for an answer.
  explicit KeyClient(Clock clock = &std::chrono::steady_clock::now,
                     std::chrono::nanoseconds prewarm_limit = kPrewarmTimeout);

  //! Sends later KeyRequests through `outbound`, in place of the previous session's queue.
  void bind_outbound(Sender outbound);

  //! Requests, one after another, the keys of `providers` that are not cached fresh, and waits
  //! for each answer up to the limit; one that does not come is logged and left uncached.
  //! Transport "key client has no bound session outbound (not connected)" before any session;
  //! Transport "worker outbound closed before KeyRequest" once the queue is closed (the
  //! providers after it are not requested).
  runtime::Awaitable<std::expected<void, ControlPlaneError>> pre_warm(
      std::vector<std::string> providers);

  //! Caches the answer's key under the provider it was requested for, unless a higher version is
  //! cached, and wakes the waiting pre-warm. An answer nobody waits for (late, duplicate) is
  //! logged and dropped, key and all.
  void on_key_response(KeyResponseFrame response);

  //! The cached key of `provider` while it is fresh; `place` is not used.
  std::optional<std::string> resolve(std::string_view provider,
                                     const std::optional<std::string>& place) override;

 private:
  // The signal carries nothing: the answer itself went to the cache.
  using Signal = runtime::OneshotSender<std::monostate>;
  struct Pending {
    std::string provider;
    Signal signal;
  };

  bool cached_fresh(std::string_view provider);
  //! The entry of `request_id`, taken out of the pending table; none when it is not there.
  std::optional<Pending> take_pending(const common::Uuid& request_id);

  Clock clock_;
  std::chrono::nanoseconds prewarm_limit_;
  std::mutex mutex_;  //!< guards cache_ and pending_
  std::map<std::string, CachedKey, std::less<>> cache_;
  std::map<common::Uuid, Pending> pending_;
  common::WriterFirstSharedMutex outbound_mutex_;
  std::optional<Sender> outbound_;
};

}  // namespace vornek::controlplane
