#include "manager/model_operation.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <utility>

#include "manager/byte_count.hpp"
#include "manager/registry.hpp"

namespace vornek::manager {

using detail::ModelEntry;
using llm::LlmError;
using Next = ModelOperation::Next;

namespace {

LlmError larger_than_budget(const std::string& id, std::uint64_t need, Pool pool,
                            std::uint64_t budget) {
  return LlmError::invalid_input(
      fmt::format("model '{}' requires {} bytes but pool {} budget is only {} bytes", id, need,
                  pool.to_string(), budget));
}

LlmError cannot_free(const std::string& id, Pool pool, std::uint64_t need, std::uint64_t used,
                     std::uint64_t budget) {
  return LlmError::invalid_input(fmt::format(
      "cannot free enough memory to load model '{}' in pool {} (need {}, used {}, budget {})", id,
      pool.to_string(), need, used, budget));
}

LlmError replaced_while_loading(const std::string& id) {
  return LlmError::invalid_input(
      fmt::format("model '{}' was replaced while it was being loaded", id));
}

}  // namespace

ModelOperation::ModelOperation(std::shared_ptr<detail::ManagerState> state, Kind kind,
                               std::string id)
    : state_(std::move(state)), id_(std::move(id)), kind_(kind) {}
ModelOperation::ModelOperation(std::shared_ptr<detail::ManagerState> state, Kind kind, Entry entry)
    : state_(std::move(state)), kind_(kind), known_entry_(entry) {}
ModelOperation::ModelOperation(ModelOperation&&) noexcept = default;
ModelOperation& ModelOperation::operator=(ModelOperation&&) noexcept = default;
ModelOperation::~ModelOperation() = default;

std::optional<Next> ModelOperation::try_step() {
  std::optional<Next> next;
  state_->lock.try_run([&] { next.emplace(step_under_lock()); });
  return next;
}

runtime::Awaitable<Next> ModelOperation::step() {
  runtime::MutexGuard guard = co_await state_->lock.lock();
  co_return step_under_lock();
}

Next ModelOperation::step_under_lock() {
  switch (phase_) {
    case Phase::Start:
      return kind_ == Kind::Load ? start_load() : start_unload();
    case Phase::Evicting:
      return after_eviction();
    case Phase::Loading:
      return after_load();
    case Phase::Unloading:
      return after_unload();
    case Phase::Ended:
      break;
  }
  return Done{};
}

// The entry of the id, looked up now unless the caller found it before; its id is then copied
// here, under the lock, for the messages.
ModelEntry* ModelOperation::registered_entry() {
  if (known_entry_ == nullptr) return state_->find(id_);
  id_ = known_entry_->id;
  return known_entry_;
}

Next ModelOperation::end(Next outcome) {
  phase_ = Phase::Ended;
  victim_model_.reset();
  return outcome;
}

// An entry that is loaded already (or chat-only, with no weights) is only touched. No mark is
// set on an entry whose load is under way: the lock is never held while a model works, so
// overlapping loads each test the budget as the registry stands.
Next ModelOperation::start_load() {
  ModelEntry* entry = registered_entry();
  if (!entry) return end(not_registered(id_));
  if (entry->loaded || !entry->local_model) {
    state_->mark_loaded(*entry);
    return end(Done{});
  }
  pool_ = entry->pool;
  pool_state_ = entry->pool_state;
  need_ = entry->memory_estimate_bytes();
  budget_ = state_->budget_of(pool_);
  if (need_ > budget_) return end(larger_than_budget(id_, need_, pool_, budget_));
  target_entry_ = entry;
  target_model_ = entry->local_model;
  return evict_or_load();
}

// While the model does not fit beside what is loaded, the least recently used model of its pool
// is unloaded, one at a time; then the model itself is loaded.
Next ModelOperation::evict_or_load() {
  const std::uint64_t used = detail::ManagerState::used_in(*pool_state_);
  if (add_bytes(need_, used) <= budget_) {
    phase_ = Phase::Loading;
    return ModelCall{target_model_, true};
  }
  ModelEntry* victim = detail::ManagerState::eviction_victim(*pool_state_, target_entry_);
  if (!victim) return end(cannot_free(id_, pool_, need_, used, budget_));
  victim_entry_ = victim;
  victim_model_ = victim->local_model;
  phase_ = Phase::Evicting;
  return ModelCall{victim_model_, false};
}

// Entries are never removed, but the target may have been registered again meanwhile. The new
// registration was not tested against any budget (it may not even be in this pool) and a
// chat-only one has no weights to load: the load ends with an error rather than load or mark
// the new entry for a caller who asked for the model it replaced.
Next ModelOperation::after_eviction() {
  if (victim_entry_->local_model == victim_model_) state_->mark_unloaded(*victim_entry_);
  victim_model_.reset();
  if (target_entry_->local_model != target_model_) return end(replaced_while_loading(id_));
  return evict_or_load();
}

Next ModelOperation::after_load() {
  if (target_entry_->local_model != target_model_) return end(replaced_while_loading(id_));
  state_->mark_loaded(*target_entry_);
  return end(Done{});
}

Next ModelOperation::start_unload() {
  ModelEntry* entry = registered_entry();
  if (!entry) return end(not_registered(id_));
  if (!entry->loaded) return end(Done{});
  if (!entry->local_model) {
    state_->mark_unloaded(*entry);
    return end(Done{});
  }
  target_entry_ = entry;
  target_model_ = entry->local_model;
  phase_ = Phase::Unloading;
  return ModelCall{target_model_, false};
}

Next ModelOperation::after_unload() {
  if (target_entry_->local_model == target_model_) state_->mark_unloaded(*target_entry_);
  return end(Done{});
}

runtime::Awaitable<std::expected<void, LlmError>> run_operation(
    ModelOperation operation, std::optional<ModelOperation::ModelCall> pending) {
  for (;;) {
    if (pending) {
      const ModelOperation::ModelCall call = *std::exchange(pending, std::nullopt);
      auto calling = call.load ? call.model->load() : call.model->unload();
      std::expected<void, LlmError> outcome = co_await std::move(calling);
      if (!outcome) co_return outcome;
    }
    auto stepping = operation.step();
    Next next = co_await std::move(stepping);
    if (std::holds_alternative<ModelOperation::Done>(next))
      co_return std::expected<void, LlmError>();
    if (auto* failure = std::get_if<LlmError>(&next))
      co_return std::unexpected(std::move(*failure));
    pending = std::get<ModelOperation::ModelCall>(std::move(next));
  }
}

}  // namespace vornek::manager
