#pragma once
// ModelOperation: one load or unload of a registered model, taken a step at a time. A step reads
// and updates the registry under its lock and says what comes next: the end of the operation
// (done, or its failure), or a call of one model's load or unload, which whoever drives the
// operation makes without the lock. A successful call is followed by the next step; a failed one
// ends the operation with the model's error.
//
// ModelManager::load and unload are these steps driven by a task (run_operation). A driver that
// calls the models itself (the JavaScript binding, whose hooks are JavaScript functions called on
// its own thread) takes each step at once with try_step while the lock is free, and hands the
// operation to a task when it is not. Either way the steps, their order and their texts are the
// same: see ModelManager::load and unload.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "llm/llm_error.hpp"
#include "llm/local_model.hpp"
#include "manager/pool.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::manager {

namespace detail {
struct ManagerState;
struct ModelEntry;
struct PoolState;
}  // namespace detail

class ModelOperation {
 public:
  //! The model call the operation waits for.
  struct ModelCall {
    std::shared_ptr<llm::LocalModel> model;
    bool load = false;  //!< load(), else unload()
  };
  struct Done {};
  //! What a step leads to: the operation's end (Done or its failure) or a model call.
  using Next = std::variant<Done, llm::LlmError, ModelCall>;

  enum class Kind : std::uint8_t { Load, Unload };
  //! A registered model's entry, as ModelManager::find_entry answers it.
  using Entry = detail::ModelEntry*;

  ModelOperation(std::shared_ptr<detail::ManagerState> state, Kind kind, std::string id);
  //! The operation on the entry of an id found before; the id is read from it at the first step.
  ModelOperation(std::shared_ptr<detail::ManagerState> state, Kind kind, Entry entry);
  ModelOperation(ModelOperation&&) noexcept;
  ModelOperation& operator=(ModelOperation&&) noexcept;
  ~ModelOperation();

  //! The next step if the registry's lock is free and nobody waits for it; nullopt, with nothing
  //! done, when it is not.
  std::optional<Next> try_step();
  //! The next step, waiting for the lock. The operation stays where it is until this ends.
  runtime::Awaitable<Next> step();

  //! The model's id; for an operation begun on an entry, known from its first step.
  const std::string& id() const { return id_; }

 private:
  enum class Phase : std::uint8_t { Start, Evicting, Loading, Unloading, Ended };

  Next step_under_lock();
  detail::ModelEntry* registered_entry();
  Next start_load();
  Next start_unload();
  Next evict_or_load();
  Next after_eviction();
  Next after_load();
  Next after_unload();
  Next end(Next outcome);

  std::shared_ptr<detail::ManagerState> state_;
  std::string id_;
  Kind kind_;
  Phase phase_ = Phase::Start;
  // The entry of the id when the caller found it before the operation began.
  detail::ModelEntry* known_entry_ = nullptr;
  // Of the registration the operation began on: its entry, which stays where it is (entries are
  // never removed; a registration replaces an entry's contents), the model it loads or unloads,
  // and for a load the pool, the bytes it needs there and the pool's budget. The entry still
  // holds the registration while it holds that model.
  detail::ModelEntry* target_entry_ = nullptr;
  std::shared_ptr<llm::LocalModel> target_model_;
  Pool pool_;
  detail::PoolState* pool_state_ = nullptr;  //!< the pool's state, which stays where it is
  std::uint64_t need_ = 0;
  std::uint64_t budget_ = 0;
  // The model being evicted and its entry, while its unload runs.
  detail::ModelEntry* victim_entry_ = nullptr;
  std::shared_ptr<llm::LocalModel> victim_model_;
};

//! Drives `operation` with a task to its end: each step, then the model call it asks for.
//! `pending` is a call that its last step asked for and that is still to be made.
runtime::Awaitable<std::expected<void, llm::LlmError>> run_operation(
    ModelOperation operation, std::optional<ModelOperation::ModelCall> pending = std::nullopt);

}  // namespace vornek::manager
