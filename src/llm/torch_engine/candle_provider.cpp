#include "llm/torch_engine/candle_provider.hpp"

#include <asio/awaitable.hpp>

#include <vector>

namespace vornek::llm::torch_engine {

namespace {

runtime::Awaitable<std::vector<LoraAdapterSpec>> adapter_snapshot(
    std::shared_ptr<AdapterRegistry> registry) {
  auto reading = registry->lock.read();
  auto guard = co_await std::move(reading);
  std::vector<LoraAdapterSpec> specs;
  specs.reserve(registry->entries.size());
  for (const auto& [key, spec] : registry->entries) specs.push_back(spec);
  co_return specs;
}

// The load, under the slot's write lock: the registry's adapters as they are now, then the engine.
runtime::Awaitable<EngineSlot::Loaded> load_with_adapters(
    CandleLlmOptions options, std::shared_ptr<AdapterRegistry> registry,
    std::shared_ptr<const EngineLoadServices> services) {
  auto copying = adapter_snapshot(std::move(registry));
  std::vector<LoraAdapterSpec> specs = co_await std::move(copying);
  auto loading = load_engine(std::move(options), std::move(specs), std::move(services));
  auto engine = co_await std::move(loading);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return std::shared_ptr<CandleEngine>(std::move(*engine));
}

}  // namespace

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
  auto locking =
      slot->lock_or_load([registry = registry_, services = services_, options = options_] {
        return load_with_adapters(options, registry, services);
      });
  co_return co_await std::move(locking);
}

runtime::Awaitable<std::expected<void, CandleLlmError>> CandleLlmProvider::load() {
  auto ensuring = ensure_engine();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  co_return std::expected<void, CandleLlmError>();
}

runtime::Awaitable<void> CandleLlmProvider::unload() {
  std::shared_ptr<EngineSlot> slot = slot_;
  auto unloading = slot->unload();
  co_await std::move(unloading);
}

runtime::Awaitable<bool> CandleLlmProvider::is_loaded() {
  std::shared_ptr<EngineSlot> slot = slot_;
  auto asking = slot->is_loaded();
  co_return co_await std::move(asking);
}

std::shared_ptr<const EngineLoadServices> default_engine_services() {
  static const std::shared_ptr<const EngineLoadServices> services =
      std::make_shared<const EngineLoadServices>(
          EngineLoadServices{model_cache::hub_client_repos(), default_engine_builders()});
  return services;
}

}  // namespace vornek::llm::torch_engine
