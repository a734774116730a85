/*
 * Connects six JavaScript training methods to their runs through one shared template. Each method
 * is a thin function that fills in a TrainingMember with its reader and its run, and
 * start_training does the rest: it checks the arguments and the receiver one by one, then hands
 * the run to execute_future and returns what that gives. A failed check returns before the run is
 * made. The result of a finished run becomes a JavaScript object through the ToNapiValue
 * specialization.
 */
#include "node/manager/training_members.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/result_object.hpp"
#include "node/manager/datasets.hpp"
#include "node/manager/model_manager.hpp"
#include "node/manager/training_options.hpp"
#include "node/manager/training_progress.hpp"
#include "node/manager/training_run.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the promise's settling coroutine and then
// takes the frame's class-specific operator delete for a mismatch with the ::operator new inside
// it; they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::napi {

// Stands ahead of start_training, since a specialization must be declared before the first use
// that would instantiate the template for its type.
template <>
struct ToNapiValue<node::manager_area::JsTrainResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::manager_area::JsTrainResult result) {
    ResultObject out(env);
    // totalSteps leaves as a bigint because a JavaScript number holds integers exactly only up to
    // 2^53, less than a 64-bit count can reach.
    out.required("adapterDir", std::move(result.adapter_dir))
        .required("finalLoss", result.final_loss)
        .required("totalSteps", BigInt::from_u64(result.total_steps));
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::manager_area {

namespace {

using napi::Result;

// What each method reads and runs: its option reader, its dataset class and its run.
template <class Options, class Dataset, class Record>
struct TrainingMember {
  // Both pointers name the same Options, so pairing a reader with a run that takes another
  // configuration does not compile.
  Result<Options> (*read)(napi_env, napi_value);
  TrainRun (*run)(Options, std::shared_ptr<const Record>, OptionalProgress);
};

// `method(config, dataset, progress?)`. The receiver and the dataset stay referenced until the
// promise settles; the run holds its own owner of the record besides.
template <class Options, class Dataset, class Record>
Result<napi_value> start_training(napi_env env, napi_callback_info info,
                                  TrainingMember<Options, Dataset, Record> member) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value, call->args[1]}));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelManager>(env, call->this_value));
  // The configuration is read before the dataset is unwrapped, so when both are wrong the caller
  // sees the configuration's error.
  VORNEK_TRY_VALUE(options, member.read(env, call->args[0]));
  VORNEK_TRY_VALUE(dataset, napi::unwrap<Dataset>(env, call->args[1]));
  // Comes last among the checks: a bad configuration or dataset returns before the progress
  // function is converted.
  VORNEK_TRY_VALUE(progress, read_training_progress(env, call->args[2]));
  // The unwrap only proves that the receiver is a ModelManager; the run is not given the manager.
  static_cast<void>(*self);
  return napi::execute_future<JsTrainResult>(
      env, member.run(std::move(*options), (*dataset)->dataset, std::move(*progress)),
      std::move(*keep));
}

Result<napi_value> js_manager_fine_tune(napi_env env, napi_callback_info info) {
  return start_training(env, info,
                        TrainingMember<JsFullFineTuneConfig, JsJsonlDataset, train::JsonlDataset>{
                            &read_full_finetune_config, &run_fine_tune});
}

// DPO, ORPO and SimPO share the preference dataset class and differ in reader and run.
Result<napi_value> js_manager_train_dpo(napi_env env, napi_callback_info info) {
  return start_training(
      env, info,
      TrainingMember<JsDpoConfig, JsPreferenceJsonlDataset, train::PreferenceJsonlDataset>{
          &read_dpo_config, &run_train_dpo});
}

Result<napi_value> js_manager_train_kto(napi_env env, napi_callback_info info) {
  return start_training(env, info,
                        TrainingMember<JsKtoConfig, JsRatedJsonlDataset, train::RatedJsonlDataset>{
                            &read_kto_config, &run_train_kto});
}

// Takes the same dataset class as fineTune, but its configuration is flat, with no nested core.
Result<napi_value> js_manager_train_lora(napi_env env, napi_callback_info info) {
  return start_training(env, info,
                        TrainingMember<JsTrainConfig, JsJsonlDataset, train::JsonlDataset>{
                            &read_train_config, &run_train_lora});
}

Result<napi_value> js_manager_train_orpo(napi_env env, napi_callback_info info) {
  return start_training(
      env, info,
      TrainingMember<JsOrpoConfig, JsPreferenceJsonlDataset, train::PreferenceJsonlDataset>{
          &read_orpo_config, &run_train_orpo});
}

Result<napi_value> js_manager_train_simpo(napi_env env, napi_callback_info info) {
  return start_training(
      env, info,
      TrainingMember<JsSimpoConfig, JsPreferenceJsonlDataset, train::PreferenceJsonlDataset>{
          &read_simpo_config, &run_train_simpo});
}

}  // namespace

void commit_training_members() {
  using napi::js_callback;
  // Adds to a class declared earlier, so the place of this call in register_training_data_area
  // fixes where the block falls.
  napi::class_block<JsModelManager>()
      .method("fineTune", js_callback<js_manager_fine_tune>)
      .method("trainDpo", js_callback<js_manager_train_dpo>)
      .method("trainKto", js_callback<js_manager_train_kto>)
      .method("trainLora", js_callback<js_manager_train_lora>)
      .method("trainOrpo", js_callback<js_manager_train_orpo>)
      .method("trainSimpo", js_callback<js_manager_train_simpo>)
      .commit();
}

}  // namespace vornek::node::manager_area
