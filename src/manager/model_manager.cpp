/*
 * Carries out the manager's operations as free coroutines over one shared ManagerState, with the
 * class's methods at the end mostly forwarding to them. Loads and unloads are packed into a
 * ModelOperation and driven by run_operation, while the other operations take the registry lock
 * here and read or change the entry themselves. A chat call fetches the chat handle, loads the
 * model, touches the entry and then calls the model with the lock released. Mounting and
 * unmounting an adapter take the lock twice, once to check and once to record, with the model's
 * own call in between. Because an entry may be re-registered during that call, the second step
 * looks it up again by id and by the local model that was called.
 */
#include "manager/model_manager.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <optional>

#include "manager/adapter_dir.hpp"
#include "manager/byte_count.hpp"
#include "manager/model_operation.hpp"
#include "manager/registry.hpp"
#include "runtime/blocking.hpp"
#include "runtime/mutex.hpp"

namespace vornek::manager {

using llm::LlmError;
using runtime::Awaitable;
template <class T>
using Result = ModelManager::Result<T>;

namespace {

using detail::ManagerState;
using detail::ModelEntry;
using State = std::shared_ptr<ManagerState>;

// Unsupported rather than InvalidInput: the id is known, but its registration carries no chat
// model.
LlmError no_chat_model(const std::string& id) {
  return LlmError::unsupported(fmt::format(
      "model '{}' is registered for lifecycle/memory management only and does not implement the "
      "chat Model interface; register it via register_provider with a Model to dispatch "
      "completions",
      id));
}

LlmError adapter_already_mounted(const std::string& adapter, const std::string& model) {
  return LlmError::invalid_input(fmt::format(
      "adapter '{}' is already mounted on model '{}'; unload it first to replace", adapter, model));
}

LlmError adapters_unsupported(const std::string& model) {
  return LlmError::unsupported(
      fmt::format("model '{}' is a remote provider and does not support LoRA adapters", model));
}

// `bytes` is what the adapter directory measured, and `used` and `budget` are the figures the
// refusal was decided on, so the text shows the very sum that failed.
LlmError adapter_over_budget(const std::string& adapter, const std::string& model, Pool pool,
                             std::uint64_t bytes, std::uint64_t used, std::uint64_t budget) {
  return LlmError::invalid_input(fmt::format(
      "mounting adapter '{}' on '{}' would exceed pool {} budget (need {} more, used {}, budget "
      "{})",
      adapter, model, pool.to_string(), bytes, used, budget));
}

LlmError adapter_not_mounted(const std::string& adapter, const std::string& model) {
  return LlmError::invalid_input(
      fmt::format("adapter '{}' is not mounted on model '{}'", adapter, model));
}

// The caller keeps the returned guard for as long as it uses any entry pointer obtained under it.
// The state is taken by reference, so it must outlive the await; the callers hold it in their own
// frames or await from a frame that does.
Awaitable<runtime::MutexGuard> lock_registry(const State& state) {
  runtime::MutexGuard guard = co_await state->lock.lock();
  co_return guard;
}

// State, id and handles are taken by value, so the coroutine's frame owns them and the caller's
// copies may be gone before it finishes. A null `local` puts the entry in the remote pool.
Awaitable<void> register_entry(State state, std::string id,
                               std::shared_ptr<llm::CompletionModel> chat,
                               std::shared_ptr<llm::LocalModel> local, std::uint64_t estimate) {
  // The device is asked before the lock is taken: no model is called under it.
  const Pool pool = local ? pool_of(local->device()) : Pool::remote();
  // Built in full before the lock is taken, so only the exchange happens under it. The entry
  // starts unloaded and without adapters even when the id was loaded before. `id` is copied here
  // because it is moved into replace_entry below.
  ModelEntry fresh{.id = id,
                   .pool = pool,
                   .last_used = std::nullopt,
                   .adapters = {},
                   .chat_model = std::move(chat),
                   .local_model = std::move(local),
                   .base_estimate_bytes = estimate,
                   .loaded = false};
  auto guard = co_await lock_registry(state);
  state->replace_entry(std::move(id), fresh);
  guard.unlock();
  // `fresh` now holds the replaced entry, if any: its handles go after the lock is released, so
  // that a model's destructor never runs under it.
}

// A plain function, not a coroutine: the operation is built during the call itself, and what is
// returned is run_operation's awaitable.
Awaitable<Result<void>> load_model(const State& state, std::string id) {
  return run_operation(ModelOperation(state, ModelOperation::Kind::Load, std::move(id)));
}

Awaitable<bool> is_model_loaded(State state, std::string id) {
  auto guard = co_await lock_registry(state);
  const ModelEntry* entry = state->find(id);
  // An entry without a local model has no weights to wait for, so it counts as loaded whatever its
  // flag says; an unknown id gives false.
  co_return entry && (entry->loaded || !entry->local_model);
}

// Null covers both an unknown id and an entry without a chat model; required_chat_model tells the
// two apart.
Awaitable<std::shared_ptr<llm::CompletionModel>> chat_model_of(State state, std::string id) {
  auto guard = co_await lock_registry(state);
  const ModelEntry* entry = state->find(id);
  co_return entry ? entry->chat_model : nullptr;
}

// The handle is copied out under the lock, so the model stays alive for the caller even if the id
// is re-registered right afterwards.
Awaitable<Result<std::shared_ptr<llm::CompletionModel>>> required_chat_model(State state,
                                                                             std::string id) {
  auto guard = co_await lock_registry(state);
  const ModelEntry* entry = state->find(id);
  if (!entry) co_return std::unexpected(not_registered(id));
  if (!entry->chat_model) co_return std::unexpected(no_chat_model(id));
  co_return entry->chat_model;
}

// An id that is not registered is passed over silently, which lets a chat call go on if there is
// no entry to mark.
Awaitable<void> touch_model(State state, std::string id) {
  auto guard = co_await lock_registry(state);
  if (ModelEntry* entry = state->find(id)) state->touch(*entry);
}

// The chat model of `id`, loaded and touched, ready for a call.
Awaitable<Result<std::shared_ptr<llm::CompletionModel>>> ready_chat_model(const State& state,
                                                                          const std::string& id) {
  // The chat handle is fetched before the load, so an unknown id or a model without a chat
  // interface is refused before any weights are loaded or other models evicted. It also fixes
  // which chat model answers: a registration made during the load does not change it.
  auto getting = required_chat_model(state, id);
  Result<std::shared_ptr<llm::CompletionModel>> chat = co_await std::move(getting);
  if (!chat) co_return chat;
  auto loading = load_model(state, id);
  Result<void> loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Touched after the load, so that the model counts as recently used from the moment its call
  // begins and is a less likely victim for another load in the pool.
  auto touching = touch_model(state, id);
  co_await std::move(touching);
  co_return chat;
}

// `state` and `id` live in this frame, which is why ready_chat_model can take them by reference
// while it is awaited.
Awaitable<Result<llm::ModelResponse>> complete_on(State state, std::string id,
                                                  llm::ModelRequest request) {
  auto readying = ready_chat_model(state, id);
  Result<std::shared_ptr<llm::CompletionModel>> chat = co_await std::move(readying);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // No registry lock is held here, so a long completion does not block other operations. The local
  // `chat` handle keeps the model alive until the outcome is in.
  auto call = (*chat)->complete(std::move(request));
  Result<llm::ModelResponse> outcome = co_await std::move(call);
  co_return outcome;
}

Awaitable<Result<std::unique_ptr<llm::CompletionStream>>> stream_on(State state, std::string id,
                                                                    llm::ModelRequest request) {
  auto readying = ready_chat_model(state, id);
  Result<std::shared_ptr<llm::CompletionModel>> chat = co_await std::move(readying);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The wait here is for the stream object, not for its contents. The entry was touched before the
  // call, and this function does not touch it again as the stream is read.
  auto call = (*chat)->stream(std::move(request));
  Result<std::unique_ptr<llm::CompletionStream>> outcome = co_await std::move(call);
  co_return outcome;
}

Awaitable<std::uint64_t> used_bytes_in(State state, Pool pool) {
  auto guard = co_await lock_registry(state);
  co_return state->used_in(pool);
}

// The lock is released once the used bytes are summed; the budget can be read without it because
// budgets do not change. The answer may be out of date by the time the caller acts on it.
Awaitable<std::uint64_t> available_bytes_in(State state, Pool pool) {
  auto measuring = used_bytes_in(state, pool);
  const std::uint64_t used = co_await std::move(measuring);
  const std::uint64_t budget = state->budget_of(pool);
  // Usage can exceed the budget, for instance when two overlapping loads both passed the test.
  // With budget 8 and used 10 the unsigned difference would wrap to a huge number, so 0 is
  // returned.
  co_return budget > used ? budget - used : 0;
}

// Must be called with the registry lock held, as it walks the entry's records. The copies it
// returns stay valid after the lock is released.
std::vector<llm::AdapterStatus> adapter_list(const ModelEntry& entry) {
  std::vector<llm::AdapterStatus> list;
  list.reserve(entry.adapters.size());
  for (const auto& [_, adapter] : entry.adapters) list.push_back(adapter);
  return list;
}

// All rows are copied under a single hold of the lock, so they describe one moment and no
// operation can change an entry between two rows.
Awaitable<std::vector<ModelStatus>> status_of(State state) {
  auto guard = co_await lock_registry(state);
  std::vector<ModelStatus> rows;
  rows.reserve(state->entries.size());
  for (const auto& [id, entry] : state->entries) {
    // The estimate is reported for unloaded entries too, so summing this column over a pool can
    // give more than used_bytes, which counts loaded entries only.
    rows.push_back(ModelStatus{.id = id,
                               .pool = entry.pool,
                               .memory_estimate_bytes = entry.memory_estimate_bytes(),
                               .loaded = entry.loaded,
                               .adapters = adapter_list(entry)});
  }
  co_return rows;
}

// What the registry says about mounting an adapter, read under the lock: the model to call and
// what the budget test needs.
struct MountPlan {
  // Holding the handle keeps the model alive once the lock is gone, and it later serves to check
  // that the entry still has this same model.
  std::shared_ptr<llm::LocalModel> model;
  Pool pool;
  // Filled in last, from the directory check; it stays 0 while the earlier checks run.
  std::uint64_t adapter_bytes = 0;
  // Usage of the whole pool when the plan was made, not of this model alone; it is not refreshed
  // before the budget test.
  std::uint64_t used = 0;
  std::uint64_t budget = 0;
};

// The reference parameters belong to mount_adapter's frame, which awaits this coroutine to its
// end. The checks run from cheapest to dearest: registration, duplicate, local model, then the
// directory on disk.
Awaitable<Result<MountPlan>> plan_mount(const State& state, const std::string& model_id,
                                        const std::filesystem::path& adapter_dir,
                                        const std::string& adapter_id) {
  auto guard = co_await lock_registry(state);
  const ModelEntry* entry = state->find(model_id);
  if (!entry) co_return std::unexpected(not_registered(model_id));
  if (entry->adapters.contains(adapter_id))
    co_return std::unexpected(adapter_already_mounted(adapter_id, model_id));
  MountPlan plan{.model = entry->local_model,
                 .pool = entry->pool,
                 .adapter_bytes = 0,
                 .used = state->used_in(entry->pool),
                 .budget = state->budget_of(entry->pool)};
  // Tested before the directory is read, so a remote provider is refused without any file access,
  // even when the path is bad.
  if (!plan.model) co_return std::unexpected(adapters_unsupported(model_id));
  // Still under the lock, so that the size measured is the one the budget test sees; the file
  // metadata is read on the blocking pool.
  auto checking = runtime::run_blocking([adapter_dir] { return check_adapter_dir(adapter_dir); });
  Result<std::uint64_t> size = co_await std::move(checking);
  if (!size) co_return std::unexpected(std::move(size.error()));
  plan.adapter_bytes = *size;
  co_return plan;
}

// Runs in five steps: load the model, plan under the lock, test the budget, have the model mount
// the adapter without the lock, then record the result under it. A failure before the last step
// leaves no adapter record, though the model stays loaded.
Awaitable<Result<llm::AdapterHandle>> mount_adapter(State state, std::string model_id,
                                                    std::filesystem::path adapter_dir,
                                                    llm::AdapterOptions options) {
  // Loading comes first so that the model's own bytes are already part of the pool's usage when
  // the adapter is weighed against the budget.
  auto loading = load_model(state, model_id);
  Result<void> loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  auto planning = plan_mount(state, model_id, adapter_dir, options.adapter_id);
  Result<MountPlan> plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // An exact fit is allowed. With a budget of 1000 and 800 used, an adapter of 200 gives 1000 and
  // is mounted, while one of 201 is refused. Nothing is evicted to make room.
  if (add_bytes(plan->used, plan->adapter_bytes) > plan->budget) {
    co_return std::unexpected(adapter_over_budget(options.adapter_id, model_id, plan->pool,
                                                  plan->adapter_bytes, plan->used, plan->budget));
  }

  // Settled once, so that the model and the record in the registry get the same value.
  const float scale = options.scale.value_or(1.0f);
  auto mounting =
      plan->model->load_adapter(adapter_dir, llm::AdapterRequest{options.adapter_id, scale});
  Result<llm::AdapterHandle> handle = co_await std::move(mounting);
  if (!handle) co_return handle;

  // The lock is taken again because it was free during the model's call. If the entry no longer
  // holds the model that was called, nothing is recorded, yet the caller still gets the handle,
  // since the mount itself succeeded.
  auto guard = co_await lock_registry(state);
  if (ModelEntry* entry = state->holding(model_id, plan->model)) {
    // Two mounts of one adapter that overlap both get here; the later record replaces the
    // earlier one, and the estimate, made from the records, counts the adapter once.
    state->change_adapters(*entry, [&](auto& adapters) {
      // The key and the bytes come from the handle the model returned, not from the request or the
      // directory's size. If the directory measured 200 and the model reports 180, the estimate
      // grows by 180.
      adapters.insert_or_assign(handle->adapter_id,
                                llm::AdapterStatus{.adapter_id = handle->adapter_id,
                                                   .source_dir = std::move(adapter_dir),
                                                   .scale = scale,
                                                   .memory_bytes = handle->memory_bytes});
    });
    state->touch(*entry);
  }
  co_return handle;
}

// Does not load the model first; the checks look only at what the registry has recorded.
Awaitable<Result<void>> unmount_adapter(State state, std::string model_id, std::string adapter_id) {
  auto guard = co_await lock_registry(state);
  const ModelEntry* entry = state->find(model_id);
  if (!entry) co_return std::unexpected(not_registered(model_id));
  // Comes before the test for a local model, so asking a remote provider to drop an adapter it
  // does not have is answered with "not mounted".
  if (!entry->adapters.contains(adapter_id))
    co_return std::unexpected(adapter_not_mounted(adapter_id, model_id));
  if (!entry->local_model) co_return std::unexpected(adapters_unsupported(model_id));
  // Everything needed from the entry is copied before the unlock below; after it, a registration
  // may replace the entry's contents, so `entry` must not be read again.
  const std::shared_ptr<llm::LocalModel> model = entry->local_model;
  // The model is told what this registry recorded of the mount. The strategy is always
  // "attached": the record does not keep the one the model reported, and a model that merged
  // or rebuilt knows that itself.
  llm::AdapterHandle handle{.adapter_id = adapter_id,
                            .memory_bytes = entry->adapters.at(adapter_id).memory_bytes,
                            .mount_strategy = llm::MountStrategy::Attached};
  guard.unlock();
  auto unmounting = model->unload_adapter(std::move(handle));
  Result<void> unmounted = co_await std::move(unmounting);
  // On failure the record and its bytes stay, so the adapter still counts against the pool and the
  // unmount can be tried again.
  if (!unmounted) co_return unmounted;
  guard = co_await lock_registry(state);
  // An unmount that overlaps another of the same adapter finds the record gone: it takes
  // nothing more off the estimate.
  if (ModelEntry* target = state->holding(model_id, model))
    state->change_adapters(*target, [&](auto& adapters) { adapters.erase(adapter_id); });
  co_return Result<void>();
}

Awaitable<Result<std::vector<llm::AdapterStatus>>> adapters_of(State state, std::string model_id) {
  auto guard = co_await lock_registry(state);
  const ModelEntry* entry = state->find(model_id);
  if (!entry) co_return std::unexpected(not_registered(model_id));
  co_return adapter_list(*entry);
}

}  // namespace

// For example, 1.5 GiB becomes 1610612736 bytes. Further GPUs get no entry here and so have a
// budget of 0; with_pool_budgets is the way to give them one.
std::shared_ptr<ModelManager> ModelManager::create(double cpu_ram_gb, double gpu_vram_gb) {
  PoolBudgets budgets;
  budgets.emplace(Pool::cpu(), bytes_from_gib(cpu_ram_gb));
  budgets.emplace(Pool::gpu(0), bytes_from_gib(gpu_vram_gb));
  return std::make_shared<ModelManager>(std::move(budgets));
}

std::shared_ptr<ModelManager> ModelManager::with_pool_budgets(PoolBudgets budgets) {
  return std::make_shared<ModelManager>(std::move(budgets));
}

// The state has its own shared pointer, apart from the manager's, so that coroutines can hold a
// copy and finish after the manager is gone.
ModelManager::ModelManager(PoolBudgets budgets)
    : state_(std::make_shared<ManagerState>(std::move(budgets))) {}

ModelManager::~ModelManager() = default;

// Takes no lock, which is sound only as long as the budgets stay fixed after construction.
std::vector<std::pair<Pool, std::uint64_t>> ModelManager::pools() const {
  return {state_->budgets.begin(), state_->budgets.end()};
}

// The null chat model is what makes get_model, complete and stream answer with the Unsupported
// error for this id.
Awaitable<void> ModelManager::register_local(std::string id, std::shared_ptr<llm::LocalModel> local,
                                             std::uint64_t memory_estimate_bytes) {
  return register_entry(state_, std::move(id), nullptr, std::move(local), memory_estimate_bytes);
}

Awaitable<void> ModelManager::register_provider(std::string id,
                                                std::shared_ptr<llm::CompletionModel> chat,
                                                std::shared_ptr<llm::LocalModel> local,
                                                std::uint64_t memory_estimate_bytes) {
  return register_entry(state_, std::move(id), std::move(chat), std::move(local),
                        memory_estimate_bytes);
}

Awaitable<Result<void>> ModelManager::load(std::string id) {
  return load_model(state_, std::move(id));
}

Awaitable<Result<void>> ModelManager::ensure_loaded(std::string id) {
  return load_model(state_, std::move(id));
}

Awaitable<Result<void>> ModelManager::unload(std::string id) {
  return run_operation(operation(ModelOperation::Kind::Unload, std::move(id)));
}

ModelOperation ModelManager::operation(ModelOperation::Kind kind, std::string id) const {
  return ModelOperation(state_, kind, std::move(id));
}

// The guard ends with the return, so the lock covers the lookup alone. The pointer remains usable
// as a key for operation(), but its contents must not be read without the lock.
ModelOperation::Entry ModelManager::find_entry(const std::string& id) const {
  std::optional<runtime::MutexGuard> guard = state_->lock.try_lock();
  return guard ? state_->find(id) : nullptr;
}

// Starts from an entry already found, which spares the lookup by id that the other overload leaves
// to the operation.
ModelOperation ModelManager::operation(ModelOperation::Kind kind,
                                       ModelOperation::Entry entry) const {
  return ModelOperation(state_, kind, entry);
}

Awaitable<bool> ModelManager::is_loaded(std::string id) {
  return is_model_loaded(state_, std::move(id));
}

Awaitable<std::shared_ptr<llm::CompletionModel>> ModelManager::get(std::string id) {
  return chat_model_of(state_, std::move(id));
}

Awaitable<Result<std::shared_ptr<llm::CompletionModel>>> ModelManager::get_model(std::string id) {
  return required_chat_model(state_, std::move(id));
}

Awaitable<void> ModelManager::touch(std::string id) {
  return touch_model(state_, std::move(id));
}

Awaitable<Result<llm::ModelResponse>> ModelManager::complete(std::string id,
                                                             llm::ModelRequest request) {
  return complete_on(state_, std::move(id), std::move(request));
}

Awaitable<Result<std::unique_ptr<llm::CompletionStream>>> ModelManager::stream(
    std::string id, llm::ModelRequest request) {
  return stream_on(state_, std::move(id), std::move(request));
}

Awaitable<std::uint64_t> ModelManager::used_bytes(Pool pool) {
  return used_bytes_in(state_, pool);
}

Awaitable<std::uint64_t> ModelManager::available_bytes(Pool pool) {
  return available_bytes_in(state_, pool);
}

Awaitable<std::vector<ModelStatus>> ModelManager::status() {
  return status_of(state_);
}

// Returns the coroutine without awaiting it; the arguments are moved into its frame, so the caller
// need not keep them.
Awaitable<Result<llm::AdapterHandle>> ModelManager::load_adapter(std::string model_id,
                                                                 std::filesystem::path adapter_dir,
                                                                 llm::AdapterOptions options) {
  return mount_adapter(state_, std::move(model_id), std::move(adapter_dir), std::move(options));
}

Awaitable<Result<void>> ModelManager::unload_adapter(std::string model_id, std::string adapter_id) {
  return unmount_adapter(state_, std::move(model_id), std::move(adapter_id));
}

Awaitable<Result<std::vector<llm::AdapterStatus>>> ModelManager::list_adapters(
    std::string model_id) {
  return adapters_of(state_, std::move(model_id));
}

}  // namespace vornek::manager
