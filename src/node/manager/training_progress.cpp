/*
 * Turns each training event into a flat record on the thread that reports it, and that record into
 * a JavaScript object once the threadsafe function asks for its arguments. The split keeps
 * Node-API value creation on the JavaScript thread, the only place it is allowed. The two halves
 * meet in the optionals of the queued record: the conversion fills those its event has, and the
 * argument builder skips the empty ones, so a new property has to be added to both. The function
 * is read from the caller's argument first and, if there is one, then handed to the sink.
 */
#include "node/manager/training_progress.hpp"

#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/status.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "telemetry/trace.hpp"

namespace vornek::node::manager_area {

namespace {

using napi::Result;

double elapsed_milliseconds(const train::StepElapsed& elapsed) {
  // Whole seconds and the nanosecond rest are joined before scaling: 1 s and 500,000,000 ns give
  // (1 + 0.5) * 1000 = 1500 ms.
  return (static_cast<double>(elapsed.secs) + static_cast<double>(elapsed.nanos) / 1e9) * 1000.0;
}

template <class T>
Result<void> set_progress_value(const napi::Object& object, std::string_view name,
                                const std::optional<T>& value) {
  // An empty optional counts as success and creates no property, so JavaScript's `in` operator
  // finds nothing, rather than a property holding undefined.
  if (!value) return {};
  return object.set(name, *value);
}

Result<void> set_progress_count(const napi::Object& object, std::string_view name,
                                std::optional<std::uint64_t> value) {
  if (!value) return {};
  // Counts go out as BigInts because a JavaScript number is exact only up to 2^53, while the count
  // has 64 bits.
  return object.set(name, napi::BigInt::from_u64(*value));
}

// `kind` is defined with the object; the rest are set in the order JavaScript lists them.
Result<std::vector<napi_value>> training_progress_arguments(napi_env env,
                                                            TrainingProgressItem& item) {
  VORNEK_TRY_VALUE(kind, napi::to_napi(env, item.kind));
  napi_property_descriptor kind_property{};
  kind_property.utf8name = "kind";
  kind_property.value = *kind;
  // Node-API's default attributes make a property read-only and hide it from enumeration. With
  // these three flags `kind` behaves like an ordinarily assigned property and appears in
  // Object.keys.
  kind_property.attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  VORNEK_TRY_VALUE(object, napi::Object::with_properties(env, {kind_property}));
  VORNEK_TRY_VALUE(step, set_progress_count(*object, "step", item.step));
  VORNEK_TRY_VALUE(loss, set_progress_value(*object, "loss", item.loss));
  VORNEK_TRY_VALUE(rate, set_progress_value(*object, "learningRate", item.learning_rate));
  VORNEK_TRY_VALUE(elapsed, set_progress_value(*object, "elapsedMs", item.elapsed_ms));
  VORNEK_TRY_VALUE(total, set_progress_count(*object, "totalSteps", item.total_steps));
  VORNEK_TRY_VALUE(eval, set_progress_value(*object, "evalLoss", item.eval_loss));
  VORNEK_TRY_VALUE(checkpoint, set_progress_value(*object, "checkpointPath", item.checkpoint_path));
  VORNEK_TRY_VALUE(adapter, set_progress_value(*object, "adapterDir", item.adapter_dir));
  VORNEK_TRY_VALUE(final_loss, set_progress_value(*object, "finalLoss", item.final_loss));
  return std::vector<napi_value>{object->value()};
}

class JsProgressSink final : public train::ProgressSink {
 public:
  explicit JsProgressSink(TrainingProgressFunction function) : function_(std::move(function)) {}

  std::expected<void, train::TrainError> on_progress(train::TrainProgress event) override {
    // Blocking mode on an unbounded queue never waits for JavaScript.
    const napi::Status status = function_.call(training_progress_item(event), napi_tsfn_blocking);
    if (status == napi::Status::Ok) return {};
    VORNEK_WARN("vornek_node::manager::training",
                "training progress callback queueing failed; aborting run",
                field("status", napi::status_name(status)));
    return std::unexpected(train::TrainError::cancelled());
  }

 private:
  TrainingProgressFunction function_;
};

}  // namespace

TrainingProgressItem training_progress_item(const train::TrainProgress& event) {
  TrainingProgressItem item;
  std::visit(
      [&item](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branch is chosen at compile time for each alternative. The final else takes whatever
        // is not named above it, so a new event type lands there and compiles only if it has
        // total_steps, adapter_dir and final_loss.
        if constexpr (std::is_same_v<E, train::ProgressStarted>) {
          item.kind = "started";
          item.total_steps = e.total_steps;
        } else if constexpr (std::is_same_v<E, train::ProgressStepCompleted>) {
          item.kind = "stepCompleted";
          item.step = e.step;
          // Widening keeps the f32 value exactly, its rounding included: a loss of 0.1f arrives as
          // about 0.100000001490116.
          item.loss = static_cast<double>(e.loss);
          item.learning_rate = e.learning_rate;
          item.elapsed_ms = elapsed_milliseconds(e.elapsed);
        } else if constexpr (std::is_same_v<E, train::ProgressEvaluating>) {
          item.kind = "evaluating";
          item.step = e.step;
        } else if constexpr (std::is_same_v<E, train::ProgressEvalCompleted>) {
          item.kind = "evalCompleted";
          item.step = e.step;
          item.eval_loss = static_cast<double>(e.eval_loss);
        } else if constexpr (std::is_same_v<E, train::ProgressCheckpointSaved>) {
          item.kind = "checkpointSaved";
          item.step = e.step;
          item.checkpoint_path = e.path;
        } else {
          item.kind = "finished";
          item.total_steps = e.total_steps;
          item.adapter_dir = e.adapter_dir;
          item.final_loss = static_cast<double>(e.final_loss);
        }
      },
      static_cast<const train::TrainProgress::variant&>(event));
  return item;
}

Result<std::optional<TrainingProgressFunction>> read_training_progress(napi_env env,
                                                                       napi_value value) {
  VORNEK_TRY_VALUE(missing, napi::is_nullish(env, value));
  // Having no function is a success that holds an empty optional, so a caller tests for an error
  // first and for the function separately.
  if (*missing) return std::optional<TrainingProgressFunction>();
  VORNEK_TRY_VALUE(function,
                   TrainingProgressFunction::create(env, value, training_progress_arguments));
  return std::optional<TrainingProgressFunction>(std::move(*function));
}

std::shared_ptr<train::ProgressSink> training_progress_sink(TrainingProgressFunction function) {
  return std::make_shared<JsProgressSink>(std::move(function));
}

}  // namespace vornek::node::manager_area
