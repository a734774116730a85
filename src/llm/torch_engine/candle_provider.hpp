#pragma once
// CandleLlmProvider: the in-process tensor-library language model of one options record. Built
// without touching the network or the disk; the engine is loaded on first use or by load(), into
// the provider's one engine slot, and released by unload().
//
// Each generation uses the slot exclusively (runtime/engine_slot.hpp), so one provider runs one
// request at a time and a second caller waits and then finds the engine loaded; a failed load
// leaves the slot empty and the next call loads again from the start.
// Lock order: the slot first, the adapter registry's read lock inside it, only while copying.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "llm/torch_engine/candle_engine.hpp"
#include "llm/torch_engine/candle_options.hpp"
#include "llm/torch_engine/engine_loader.hpp"
#include "llm/torch_engine/lora_adapter.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/engine_slot.hpp"
#include "runtime/rw_lock.hpp"

namespace vornek::llm::torch_engine {

using EngineSlot = runtime::EngineSlot<CandleEngine, CandleLlmError>;

//! The adapters every engine load applies; changes reach the next load, not a loaded engine.
struct AdapterRegistry {
  runtime::RwLock lock;
  std::unordered_map<std::string, LoraAdapterSpec> entries;  //!< under `lock` only
};

//! The slot, locked, holding a loaded engine. May move to another thread; unlocks when dropped.
using EngineGuard = EngineSlot::Hold;

class CandleLlmProvider {
 public:
  //! Checks the options; failure: their InvalidOptions error, and nothing is built.
  static std::expected<std::shared_ptr<CandleLlmProvider>, CandleLlmError> create(
      CandleLlmOptions options, std::shared_ptr<const EngineLoadServices> services);

  const CandleLlmOptions& options() const noexcept { return options_; }
  const std::optional<std::string>& model_id() const noexcept { return model_id_; }
  const std::shared_ptr<AdapterRegistry>& adapter_registry() const noexcept { return registry_; }

  //! The locked slot with an engine, loading it first when the slot is empty.
  runtime::Awaitable<std::expected<EngineGuard, CandleLlmError>> ensure_engine();
  //! Loads the engine unless the slot holds one.
  runtime::Awaitable<std::expected<void, CandleLlmError>> load();
  //! Empties the slot; a request running holds the slot, so this waits for it.
  runtime::Awaitable<void> unload();
  runtime::Awaitable<bool> is_loaded();

  CandleLlmProvider(CandleLlmOptions options, std::shared_ptr<const EngineLoadServices> services);

 private:
  CandleLlmOptions options_;
  std::optional<std::string> model_id_;
  std::shared_ptr<const EngineLoadServices> services_;
  std::shared_ptr<EngineSlot> slot_ = std::make_shared<EngineSlot>();
  std::shared_ptr<AdapterRegistry> registry_ = std::make_shared<AdapterRegistry>();
};

//! The services of the product: the Hub client and this build's engine builders.
std::shared_ptr<const EngineLoadServices> default_engine_services();

}  // namespace vornek::llm::torch_engine
