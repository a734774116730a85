/*
 * Keeps one engine per provider in a slot behind an asynchronous lock and builds it the first time
 * it is needed. ensure_engine() takes the lock, loads the engine with a snapshot of the registered
 * adapters if the slot is empty, and returns the lock together with the slot in an EngineGuard.
 * load(), unload() and is_loaded() go through the same lock, so they wait while a guard holds it.
 */
#include "llm/candle/candle_provider.hpp"

#include <asio/awaitable.hpp>

#include <vector>

namespace vornek::llm::candle {

namespace {

// Copies the specs so that the registry's read lock is held only for the copy, not for the engine
// load that follows.
runtime::Awaitable<std::vector<LoraAdapterSpec>> adapter_snapshot(
    std::shared_ptr<AdapterRegistry> registry) {
  auto reading = registry->lock.read();
  auto guard = co_await std::move(reading);
  std::vector<LoraAdapterSpec> specs;
  specs.reserve(registry->entries.size());
  for (const auto& [key, spec] : registry->entries) specs.push_back(spec);
  co_return specs;
}

}  // namespace

// model_id_ reads options_ because the parameter is already moved from, so options_ must be
// declared before model_id_.
CandleLlmProvider::CandleLlmProvider(CandleLlmOptions options,
                                     std::shared_ptr<const EngineLoadServices> services)
    : options_(std::move(options)), model_id_(options_.model_id), services_(std::move(services)) {}

std::expected<std::shared_ptr<CandleLlmProvider>, CandleLlmError> CandleLlmProvider::create(
    CandleLlmOptions options, std::shared_ptr<const EngineLoadServices> services) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::make_shared<CandleLlmProvider>(std::move(options), std::move(services));
}

runtime::Awaitable<std::expected<EngineGuard, CandleLlmError>> CandleLlmProvider::ensure_engine() {
  // Locals: the provider may be dropped while this waits.
  std::shared_ptr<EngineSlot> slot = slot_;
  std::shared_ptr<AdapterRegistry> registry = registry_;
  std::shared_ptr<const EngineLoadServices> services = services_;
  CandleLlmOptions options = options_;
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  // Tested under the lock: of two callers that find no engine, the second waits and then uses the
  // first one's.
  if (!slot->engine) {
    auto copying = adapter_snapshot(registry);
    std::vector<LoraAdapterSpec> specs = co_await std::move(copying);
    auto loading = load_engine(std::move(options), std::move(specs), services);
    auto engine = co_await std::move(loading);
    // A failed load leaves the slot empty, so the next call tries again.
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    slot->engine = std::move(*engine);
  }
  co_return EngineGuard(std::move(guard), std::move(slot));
}

runtime::Awaitable<std::expected<void, CandleLlmError>> CandleLlmProvider::load() {
  auto ensuring = ensure_engine();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  co_return std::expected<void, CandleLlmError>();
}

runtime::Awaitable<void> CandleLlmProvider::unload() {
  std::shared_ptr<EngineSlot> slot = slot_;
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  // The lock is held here, so no EngineGuard still holds it while the engine is dropped.
  slot->engine.reset();
}

runtime::Awaitable<bool> CandleLlmProvider::is_loaded() {
  std::shared_ptr<EngineSlot> slot = slot_;
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  co_return slot->engine != nullptr;
}

std::shared_ptr<const EngineLoadServices> default_engine_services() {
  static const std::shared_ptr<const EngineLoadServices> services =
      std::make_shared<const EngineLoadServices>(
          EngineLoadServices{model_cache::hub_client_repos(), default_engine_builders()});
  return services;
}

}  // namespace vornek::llm::candle
