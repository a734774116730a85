#pragma once
// ModelManager: the registry of the models this process runs, each in a memory pool (Pool) with a
// byte budget. It loads models on demand and, when a pool's budget would be exceeded, unloads the
// least recently used loaded model of that pool until the new one fits; it sends chat calls to
// registered chat models once they are loaded, mounts LoRA adapters on local models within the
// same budgets, and reports what is used.
//
// A registration holds a local model (LocalModel: weights loaded and unloaded here), a chat model
// (CompletionModel), or both. One without a local model is "chat-only": it lives in the remote
// pool, counts as loaded for is_loaded, and load and unload only flip its flag. Registering an id
// again replaces its whole entry (not loaded, no adapters) and drops the old handles without
// unloading them; entries are never removed.
//
// The registry's own flags and estimates are the truth: the manager never asks a model whether it
// is loaded or how large it is. It records a new state only after the model's call succeeded, so
// a failure leaves the registry as it was (a victim whose unload failed stays loaded; models
// evicted before it stay unloaded).
//
// Concurrency: every operation may run from any runtime thread at any time. The registry sits
// behind one asynchronous lock, taken by every operation (readers too) for in-memory bookkeeping
// only, and always released before a model is called; after the call the entry is looked up
// again by id. The state a call's outcome is recorded on must still hold the local model that was
// called: an entry that was re-registered with another model meanwhile is left as its
// registration made it. Two loads in one pool that overlap may both pass the budget test, and
// two loads of one model may both call its load: nothing marks a load in progress.
//
// Failures are LlmError values: InvalidInput or Unsupported with the texts given at each
// operation ('{id}' quotes the identifiers), or a model's own error, passed on unchanged.
//
// Shared by std::shared_ptr; each running operation keeps the registry alive. Dropping the last
// handle releases the models' handles without unloading them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm/adapter_records.hpp"
#include "llm/completion_model.hpp"
#include "llm/llm_error.hpp"
#include "llm/local_model.hpp"
#include "manager/model_operation.hpp"
#include "manager/model_status.hpp"
#include "manager/pool.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::manager {

//! Byte budgets by pool; a pool without an entry has the budget 0.
using PoolBudgets = std::unordered_map<Pool, std::uint64_t>;

namespace detail {
struct ManagerState;
}

class ModelManager {
 public:
  template <class T>
  using Result = std::expected<T, llm::LlmError>;

  //! Budgets cpu = `cpu_ram_gb` GiB and gpu:0 = `gpu_vram_gb` GiB, both always present: each
  //! product with 2^30 is cut toward zero, negative or NaN gives 0, too large 2^64 − 1.
  static std::shared_ptr<ModelManager> create(double cpu_ram_gb, double gpu_vram_gb);
  //! Exactly `budgets`; an empty map leaves every pool at 0.
  static std::shared_ptr<ModelManager> with_pool_budgets(PoolBudgets budgets);

  explicit ModelManager(PoolBudgets budgets);
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  //! The (pool, budget) pairs, in no particular order. Synchronous: the budgets never change.
  std::vector<std::pair<Pool, std::uint64_t>> pools() const;

  //! Registers `local` (not null) with an estimate of the bytes it occupies when loaded. Asks
  //! its device once, before taking the lock, to choose the pool. Never fails.
  runtime::Awaitable<void> register_local(std::string id, std::shared_ptr<llm::LocalModel> local,
                                          std::uint64_t memory_estimate_bytes);
  //! Registers the chat model `chat` (not null), with `local` (may be null: chat-only, in the
  //! remote pool) for its weights. Never fails.
  runtime::Awaitable<void> register_provider(std::string id,
                                             std::shared_ptr<llm::CompletionModel> chat,
                                             std::shared_ptr<llm::LocalModel> local,
                                             std::uint64_t memory_estimate_bytes);

  //! Makes the model loaded within its pool's budget, evicting the least recently used loaded
  //! local models of the same pool (never chat-only ones) one at a time while it does not fit.
  //! An entry that is loaded already is only touched. Failures: "model '{}' is not registered";
  //! "model '{}' requires {} bytes but pool {} budget is only {} bytes" (nothing evicted);
  //! "cannot free enough memory to load model '{}' in pool {} (need {}, used {}, budget {})";
  //! "model '{}' was replaced while it was being loaded" when the entry was re-registered (with
  //! another local model or none) before the load was recorded;
  //! a victim's unload or the model's load error.
  runtime::Awaitable<Result<void>> load(std::string id);
  //! load under a second name.
  runtime::Awaitable<Result<void>> ensure_loaded(std::string id);
  //! Unloads the model; nothing to do when it is not loaded. "model '{}' is not registered", or
  //! the model's unload error (the entry then stays loaded).
  runtime::Awaitable<Result<void>> unload(std::string id);
  //! False for an unknown id; true for a chat-only entry; else the entry's flag.
  runtime::Awaitable<bool> is_loaded(std::string id);
  //! A load (Kind::Load, as load() and ensure_loaded()) or unload of `id` for a driver of its own
  //! to take step by step (model_operation.hpp); nothing is done until its first step.
  ModelOperation operation(ModelOperation::Kind kind, std::string id) const;
  //! The entry `id` is registered under, found without waiting, for a driver that starts many
  //! operations on one id and looks it up once: an entry stays where it is for as long as the
  //! manager lives (a registration replaces its contents). Null when `id` is not registered, or
  //! when the registry is busy just now.
  ModelOperation::Entry find_entry(const std::string& id) const;
  //! operation() on an entry find_entry() found (not null).
  ModelOperation operation(ModelOperation::Kind kind, ModelOperation::Entry entry) const;
  //! The entry's chat model; null for an unknown id and for an entry without one.
  runtime::Awaitable<std::shared_ptr<llm::CompletionModel>> get(std::string id);
  //! The entry's chat model, or "model '{}' is not registered" (InvalidInput) or, without a chat
  //! model, the Unsupported "model '{}' is registered for lifecycle/memory management only ...".
  runtime::Awaitable<Result<std::shared_ptr<llm::CompletionModel>>> get_model(std::string id);
  //! Marks the model as used now; nothing for an unknown id.
  runtime::Awaitable<void> touch(std::string id);
  //! get_model, load and touch, then the chat model's call; the first failure is the answer, and
  //! the chat model's outcome is passed on unchanged.
  runtime::Awaitable<Result<llm::ModelResponse>> complete(std::string id,
                                                          llm::ModelRequest request);
  runtime::Awaitable<Result<std::unique_ptr<llm::CompletionStream>>> stream(
      std::string id, llm::ModelRequest request);

  //! The estimates of the pool's loaded entries (chat-only ones included), summed.
  runtime::Awaitable<std::uint64_t> used_bytes(Pool pool);
  //! The pool's budget minus used_bytes, never below 0.
  runtime::Awaitable<std::uint64_t> available_bytes(Pool pool);
  //! One row per entry, in the registry's order.
  runtime::Awaitable<std::vector<ModelStatus>> status();

  //! Loads the model, checks the adapter directory (check_adapter_dir) and that its size fits
  //! the pool beside what is used (adapters never evict), then has the local model mount it
  //! (scale 1.0 when none is given) and records it: the model's estimate grows by the bytes the
  //! model reports. Failures, in this order: load's; "model '{}' is not registered"; "adapter
  //! '{}' is already mounted on model '{}'; unload it first to replace"; Unsupported "model '{}'
  //! is a remote provider and does not support LoRA adapters"; the directory check's; "mounting
  //! adapter '{}' on '{}' would exceed pool {} budget (need {} more, used {}, budget {})"; the
  //! model's.
  runtime::Awaitable<Result<llm::AdapterHandle>> load_adapter(std::string model_id,
                                                              std::filesystem::path adapter_dir,
                                                              llm::AdapterOptions options);
  //! Has the local model unmount the adapter (handing it the recorded id and bytes, strategy
  //! attached), then forgets it and its bytes. Failures: "model
  //! '{}' is not registered"; "adapter '{}' is not mounted on model '{}'"; the remote-provider
  //! Unsupported; the model's.
  runtime::Awaitable<Result<void>> unload_adapter(std::string model_id, std::string adapter_id);
  //! The adapters recorded on the model, or "model '{}' is not registered".
  runtime::Awaitable<Result<std::vector<llm::AdapterStatus>>> list_adapters(std::string model_id);

 private:
  std::shared_ptr<detail::ManagerState> state_;
};

}  // namespace vornek::manager
