// What the training methods do before their runs, which no method reaches yet: the readers and
// validation of their option objects, and the progress function with the sink a run reports to.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/try.hpp"
#include "napi/deferred.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "node/manager/training_options.hpp"
#include "node/manager/training_progress.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

namespace ma = node::manager_area;
using napi::JsonValue;

JsonValue lora_json(const train::LoraConfig& lora) {
  return {{"rank", lora.rank},
          {"alpha", static_cast<double>(lora.alpha)},
          {"dropout", static_cast<double>(lora.dropout)},
          {"target_modules", lora.target_modules}};
}

JsonValue optional_json(const auto& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// The native configuration, its fields by their native names, the f32 values widened.
JsonValue train_config_json(const train::TrainConfig& c) {
  const auto& o = c.optim;
  return {
      {"base_model_repo", c.base_model_repo},
      {"output_dir", c.output_dir},
      {"lora", lora_json(c.lora)},
      {"optim",
       {{"learning_rate", o.learning_rate},
        {"beta1", o.beta1},
        {"beta2", o.beta2},
        {"epsilon", o.epsilon},
        {"weight_decay", o.weight_decay},
        {"gradient_clip",
         o.gradient_clip ? JsonValue(static_cast<double>(*o.gradient_clip)) : JsonValue()}}},
      {"scheduler",
       {{"kind", train::scheduler_kind_name(c.scheduler.kind)},
        {"warmup_steps", c.scheduler.warmup_steps}}},
      {"max_steps", c.max_steps},
      {"batch_size", c.batch_size},
      {"gradient_accumulation_steps", c.gradient_accumulation_steps},
      {"max_seq_len", c.max_seq_len},
      {"eval_steps", optional_json(c.eval_steps)},
      {"save_steps", optional_json(c.save_steps)},
      // As text: a seed may exceed the doubles' exact integers.
      {"seed", std::to_string(c.seed)},
      {"mixed_precision", train::mixed_precision_name(c.mixed_precision)},
      {"device", optional_json(c.device)},
  };
}

JsonValue config_json(const train::TrainConfig& config) {
  return train_config_json(config);
}

JsonValue config_json(const train::FullFineTuneConfig& config) {
  return {{"core", train_config_json(config.core)},
          {"gradient_checkpointing", config.gradient_checkpointing}};
}

JsonValue config_json(const train::DpoConfig& config) {
  return {{"core", train_config_json(config.core)},
          {"reference_model_repo", optional_json(config.reference_model_repo)},
          {"reference_model_revision", optional_json(config.reference_model_revision)},
          {"beta", static_cast<double>(config.beta)},
          {"label_smoothing", static_cast<double>(config.label_smoothing)}};
}

JsonValue config_json(const train::KtoConfig& config) {
  return {{"core", train_config_json(config.core)},
          {"reference_model_repo", optional_json(config.reference_model_repo)},
          {"reference_model_revision", optional_json(config.reference_model_revision)},
          {"beta", static_cast<double>(config.beta)},
          {"lambda_d", static_cast<double>(config.lambda_d)},
          {"lambda_u", static_cast<double>(config.lambda_u)}};
}

JsonValue config_json(const train::OrpoConfig& config) {
  return {{"core", train_config_json(config.core)}, {"lambda", static_cast<double>(config.lambda)}};
}

JsonValue config_json(const train::SimpoConfig& config) {
  return {{"core", train_config_json(config.core)},
          {"beta", static_cast<double>(config.beta)},
          {"gamma", static_cast<double>(config.gamma)}};
}

const train::TrainConfig& run_config_of(const train::TrainConfig& config) {
  return config;
}
const train::TrainConfig& run_config_of(const auto& config) {
  return config.core;
}

// The run's first steps: validation, then the device; the native configuration as JSON.
template <class Read, class Validate>
Result<napi_value> settle_training_config(napi_env env, napi_value value, Read read,
                                          Validate validate) {
  VORNEK_TRY_VALUE(options, read(env, value));
  auto outcome = [&]() -> Result<JsonValue> {
    VORNEK_TRY_VALUE(config, validate(*options));
    VORNEK_TRY_VALUE(device, ma::training_device_of(run_config_of(*config)));
    return config_json(*config);
  }();
  return napi::settled_promise<JsonValue>(env, std::move(outcome));
}

// trainingConfig(method, config): throws what the method would throw when it reads `config`,
// else a promise of the validated configuration, rejected as the run would reject it.
Result<napi_value> js_training_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<2>(env, info));
  VORNEK_TRY_VALUE(method, napi::from_napi<std::string>(env, call->args[0]));
  napi_value config = call->args[1];
  if (*method == "trainLora")
    return settle_training_config(env, config, ma::read_train_config, ma::validate_train_config);
  if (*method == "fineTune") {
    return settle_training_config(env, config, ma::read_full_finetune_config,
                                  ma::validate_full_finetune_config);
  }
  if (*method == "trainDpo")
    return settle_training_config(env, config, ma::read_dpo_config, ma::validate_dpo_config);
  if (*method == "trainKto")
    return settle_training_config(env, config, ma::read_kto_config, ma::validate_kto_config);
  if (*method == "trainOrpo")
    return settle_training_config(env, config, ma::read_orpo_config, ma::validate_orpo_config);
  if (*method == "trainSimpo")
    return settle_training_config(env, config, ma::read_simpo_config, ma::validate_simpo_config);
  return std::unexpected(napi::Error(napi::Status::InvalidArg, "unknown training method"));
}

// An event described in JSON: {kind, ...the values of that kind}; seconds and nanoseconds of
// the elapsed time as `secs` and `nanos`.
train::TrainProgress progress_event_of(const JsonValue& e) {
  const std::string kind = e.at("kind");
  if (kind == "started") return train::ProgressStarted{e.at("totalSteps")};
  if (kind == "stepCompleted") {
    return train::ProgressStepCompleted{e.at("loss"), e.at("step"), e.at("learningRate"),
                                        train::StepElapsed{e.at("secs"), e.at("nanos")}};
  }
  if (kind == "evaluating") return train::ProgressEvaluating{e.at("step")};
  if (kind == "evalCompleted") return train::ProgressEvalCompleted{e.at("evalLoss"), e.at("step")};
  if (kind == "checkpointSaved") return train::ProgressCheckpointSaved{e.at("step"), e.at("path")};
  return train::ProgressFinished{e.at("finalLoss"), e.at("totalSteps"), e.at("adapterDir")};
}

// Reports `events` to `sink` from a thread of its own, as a run's trainer does: per event, null
// when it was queued, else the sink's refusal.
JsonValue report_from_thread(train::ProgressSink& sink, const JsonValue& events) {
  JsonValue outcomes = JsonValue::array();
  std::thread run([&] {
    for (const JsonValue& event : events) {
      auto reported = sink.on_progress(progress_event_of(event));
      outcomes.push_back(reported ? JsonValue() : JsonValue(reported.error().message()));
    }
  });
  run.join();
  return outcomes;
}

// trainingProgress(progress, events): reads `progress` as a training method does (throwing as it
// would), then reports `events` to the sink from another thread, as a run does; answers, per
// event, null when it was queued or the sink's refusal, and false when there is no function.
Result<napi_value> js_training_progress(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<2>(env, info));
  VORNEK_TRY_VALUE(function, ma::read_training_progress(env, call->args[0]));
  VORNEK_TRY_VALUE(events, napi::from_napi<JsonValue>(env, call->args[1]));
  if (!*function) return napi::to_napi(env, false);
  auto sink = ma::training_progress_sink(std::move(**function));
  return napi::to_napi(env, report_from_thread(*sink, *events));
}

// The sink of trainingProgressHold, kept beyond its environment's life.
std::shared_ptr<train::ProgressSink>& held_progress_sink() {
  static std::shared_ptr<train::ProgressSink> sink;
  return sink;
}

// trainingProgressHold(progress): makes the sink of `progress` and keeps it, so that a test can
// report to it after the function's environment has gone (a worker terminated mid-run).
Result<napi_value> js_training_progress_hold(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(function, ma::read_training_progress(env, call->args[0]));
  if (!*function)
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "a function is needed"));
  held_progress_sink() = ma::training_progress_sink(std::move(**function));
  return napi::Object::get_null(env);
}

// trainingProgressReportHeld(events): reports to the kept sink from another thread; the outcomes
// as trainingProgress answers them.
Result<napi_value> js_training_progress_report_held(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(events, napi::from_napi<JsonValue>(env, call->args[0]));
  if (!held_progress_sink())
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "no sink is held"));
  return napi::to_napi(env, report_from_thread(*held_progress_sink(), *events));
}

}  // namespace

void register_training_exports() {
  napi::register_function_export("trainingConfig", napi::js_callback<js_training_config>);
  napi::register_function_export("trainingProgress", napi::js_callback<js_training_progress>);
  napi::register_function_export("trainingProgressHold",
                                 napi::js_callback<js_training_progress_hold>);
  napi::register_function_export("trainingProgressReportHeld",
                                 napi::js_callback<js_training_progress_report_held>);
}

}  // namespace vornek::test
