#pragma once
// JsTrainingProgress: the progress of a training run as JavaScript's progress function sees it.
// The run's trainer reports each event to a sink that converts it into plain values and queues
// it on the function's threadsafe function (unbounded, so the training thread never waits for
// JavaScript); on the JavaScript thread the values become one object, `kind` first and then only
// the properties of that kind, and the function is called with it. A throwing function reaches
// the host's uncaught-exception handling and never the run; a queue that refuses an event (the
// function is gone, its environment closing) ends the run as cancelled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "napi/threadsafe_function.hpp"
#include "train/train_progress.hpp"

namespace vornek::node::manager_area {

//! One event as queued: the kind's text and the values present for that kind.
struct TrainingProgressItem {
  std::string kind;
  std::optional<std::uint64_t> step;
  std::optional<double> loss;
  std::optional<double> learning_rate;
  std::optional<double> elapsed_ms;
  std::optional<std::uint64_t> total_steps;
  std::optional<double> eval_loss;
  std::optional<std::string> checkpoint_path;
  std::optional<std::string> adapter_dir;
  std::optional<double> final_loss;
};

using TrainingProgressFunction = napi::ThreadsafeFunction<TrainingProgressItem>;

//! The event's values: losses widened from f32, the elapsed time in fractional milliseconds.
TrainingProgressItem training_progress_item(const train::TrainProgress& event);

//! The `progress` argument of a training method: none for undefined or null; otherwise a weak
//! threadsafe function ("Create threadsafe function in ThreadsafeFunction::create failed" for a
//! value that is not a function).
napi::Result<std::optional<TrainingProgressFunction>> read_training_progress(napi_env env,
                                                                             napi_value value);

//! The trainer's sink over `function`. A refused event is logged once per refusal as a warning
//! (target "vornek_node::manager::training", field `status`) and answers Cancelled.
std::shared_ptr<train::ProgressSink> training_progress_sink(TrainingProgressFunction function);

}  // namespace vornek::node::manager_area
