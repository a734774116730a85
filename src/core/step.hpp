#pragma once
// The steps a workflow is made of. A step names the event types that start it (`accepts`), the
// types it declares it produces (`emits`, never checked) and what it runs: a handler function,
// a child workflow, several child workflows at once, or any sub-executable such as a pipeline.
//
// The step structs are plain values. Copies copy the name and the type lists and share everything
// else: the handler, the semaphore, the retry policy, the child workflow, the executable and the
// mappers. A StepKind is immutable and its copies share one step (the routing table keeps one
// per accepted type, and each invocation holds its step the same way), so copying it is cheap.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/duration.hpp"
#include "core/workflow_error.hpp"
#include "events/fwd.hpp"
#include "llm/retry.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::runtime {
class Semaphore;
}

namespace vornek::core {

class Context;
class Workflow;

//! How a parallel step joins its branches.
enum class JoinStrategy : std::uint8_t {
  WaitAll,         //!< every branch must succeed; all outputs, in branch order
  FirstCompletes,  //!< the first success wins and the others are cancelled
};

//! "WaitAll" or "FirstCompletes": the strategy's display text.
std::string_view join_strategy_name(JoinStrategy strategy) noexcept;

//! A list of event type names, each the event-type pool's copy of the name it was given, so the
//! views live as long as the process whatever the caller passed in. Order and repeats are kept.
class EventTypeList {
 public:
  EventTypeList() = default;
  EventTypeList(std::initializer_list<std::string_view> names);
  explicit EventTypeList(std::span<const std::string_view> names);
  explicit EventTypeList(std::span<const std::string> names);

  const std::vector<std::string_view>& names() const noexcept { return names_; }
  std::size_t size() const noexcept { return names_.size(); }
  bool empty() const noexcept { return names_.empty(); }
  auto begin() const noexcept { return names_.begin(); }
  auto end() const noexcept { return names_.end(); }
  std::string_view operator[](std::size_t i) const noexcept { return names_[i]; }

 private:
  std::vector<std::string_view> names_;
};

//! What a handler answers on success.
class StepOutput {
 public:
  struct Single {
    events::EventBox event;
  };
  struct Multiple {
    std::vector<events::EventBox> events;  //!< queued in list order; may be empty
  };
  struct None {};
  using Data = std::variant<Single, Multiple, None>;

  static StepOutput single(events::EventBox event);
  static StepOutput multiple(std::vector<events::EventBox> events);
  static StepOutput none();

  StepOutput(StepOutput&&) noexcept;
  StepOutput& operator=(StepOutput&&) noexcept;
  ~StepOutput();

  const Data& data() const noexcept { return data_; }
  //! The events to queue, in order: one, all of them, or none.
  std::vector<events::EventBox> into_events() &&;
  //! The same events handed to `take` one by one, in order, without collecting them first.
  template <class F>
  void take_events(F&& take) && {
    if (auto* single = std::get_if<Single>(&data_)) {
      take(std::move(single->event));
    } else if (auto* multiple = std::get_if<Multiple>(&data_)) {
      for (auto& event : multiple->events) take(std::move(event));
    }
  }

 private:
  explicit StepOutput(Data data);
  Data data_;
};

//! The code of a handler step. Called once per invocation with an owned copy of the triggering
//! event and a Context that shares the run's state; the returned computation starts when awaited
//! and may be dropped unfinished (on the step's time-out). Must be callable concurrently from any
//! thread; the computation must not refer to the callable's own state by reference.
using StepHandlerFn = std::function<runtime::Awaitable<std::expected<StepOutput, WorkflowError>>(
    events::EventBox, Context)>;

//! Where a handler started without a task of its own (DirectStepHandler) hands what it ends
//! with: once, on the thread that started it, or never when the handler never settles.
class StepSettlement {
 public:
  virtual ~StepSettlement() = default;
  virtual void settle(std::expected<StepOutput, WorkflowError> result) = 0;
};

//! The same code as a step's StepHandlerFn, startable on the calling thread without a task, for
//! a handler that runs on a thread of its own anyway (a JavaScript step on its environment's
//! thread): the run's loop starts it there in place of a task and its coroutine frames.
class DirectStepHandler {
 public:
  virtual ~DirectStepHandler() = default;
  //! Starts the handler with `event` and `ctx` when this thread may start it at once, and hands
  //! `settlement` what it ends with (a failure to start included); false, with `event` and
  //! `settlement` untouched, when this thread may not (the step then runs as a task).
  virtual bool start_here(events::EventBox& event, const Context& ctx,
                          std::shared_ptr<StepSettlement>& settlement) const = 0;
};

//! Answers a run's input request in place of a human.
using InputHandler =
    std::function<runtime::Awaitable<std::expected<events::InputResponseEvent, WorkflowError>>(
        events::InputRequestEvent)>;
using SharedInputHandler = std::shared_ptr<const InputHandler>;

//! Builds a child's JSON input from the triggering event.
using InputMapper = std::function<events::JsonValue(const events::Event&)>;
//! Builds a step's single output event from the child's JSON result.
using OutputMapper = std::function<events::EventBox(events::JsonValue)>;

//! Anything a sub-pipeline step can run: a built pipeline, or an executable from JavaScript.
class SubExecutable {
 public:
  virtual ~SubExecutable() = default;

  //! Debug text of the executable.
  virtual std::string fmt() const = 0;
  //! Runs once with `input`; nothing starts until the computation is awaited, and dropping it
  //! cancels the work. `ctx` is a handle to the calling run's Context; what the executable
  //! spends belongs in its run totals (Context::run_totals), once.
  virtual runtime::Awaitable<std::expected<events::JsonValue, WorkflowError>> execute(
      events::JsonValue input, Context ctx) const = 0;
};

//! A step run by a handler function.
struct StepRegistration {
  std::string name{};
  EventTypeList accepts{};
  EventTypeList emits{};
  std::optional<common::Duration> timeout{};  //!< limit on one invocation; none = no limit
  std::shared_ptr<const StepHandlerFn> handler{};
  //! The same handler, startable without a task; may be null. Used only for an invocation with
  //! no time-out, no semaphore and no lifecycle records to publish.
  std::shared_ptr<const DirectStepHandler> direct{};
  std::uint64_t max_concurrency = 0;  //!< declared only; the semaphore is what limits
  //! When set, each invocation holds one permit for its whole run; shared by every copy.
  std::shared_ptr<runtime::Semaphore> semaphore{};
  llm::SharedRetryConfig retry{};  //!< handed to the handler through its Context; may be null
};

//! A step that runs a child workflow.
struct SubWorkflowStep {
  std::string name{};
  EventTypeList accepts{};
  EventTypeList emits{};
  std::optional<common::Duration> timeout{};  //!< limit on one attempt; none = no limit
  std::shared_ptr<const Workflow> workflow{};
  std::shared_ptr<const InputMapper> input_mapper{};
  std::shared_ptr<const OutputMapper> output_mapper{};
  llm::SharedRetryConfig retry{};  //!< may be null
};

//! A step that runs a pipeline or any other sub-executable.
struct SubPipelineStep {
  std::string name{};
  EventTypeList accepts{};
  EventTypeList emits{};
  std::optional<common::Duration> timeout{};  //!< limit on one attempt; none = no limit
  std::shared_ptr<const SubExecutable> executable{};
  std::shared_ptr<const InputMapper> input_mapper{};
  std::shared_ptr<const OutputMapper> output_mapper{};
  llm::SharedRetryConfig retry{};  //!< may be null
};

//! A step that runs several child workflows at once on the same event. It has no time-out and
//! no retry of its own; each branch has its own.
struct ParallelSubWorkflowsStep {
  std::string name{};
  EventTypeList accepts{};
  EventTypeList emits{};
  std::vector<SubWorkflowStep> branches{};  //!< in declaration order
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

//! One step of any kind. Immutable; copies share the step.
class StepKind {
 public:
  // The kinds, in their fixed order: kind() is the index into Data.
  using Data =
      std::variant<StepRegistration, SubWorkflowStep, ParallelSubWorkflowsStep, SubPipelineStep>;
  enum class Kind : std::uint8_t { Handler, SubWorkflow, ParallelSubWorkflows, SubPipeline };

  StepKind(StepRegistration step);
  StepKind(SubWorkflowStep step);
  StepKind(ParallelSubWorkflowsStep step);
  StepKind(SubPipelineStep step);

  Kind kind() const noexcept { return static_cast<Kind>(data_->index()); }
  const Data& data() const noexcept { return *data_; }
  //! The step when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(data_.get());
  }
  //! The same, as a pointer that keeps the step alive (shared with this StepKind).
  template <class V>
  std::shared_ptr<const V> share() const noexcept {
    const V* step = get<V>();
    return step ? std::shared_ptr<const V>(data_, step) : nullptr;
  }

  const std::string& name() const noexcept;
  const EventTypeList& accepts() const noexcept;

 private:
  std::shared_ptr<const Data> data_;
};

}  // namespace vornek::core
