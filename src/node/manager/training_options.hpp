#pragma once
// The option objects of the six training methods, in two phases. Reading happens on the
// JavaScript thread during the call: each field converted in its order, a failure thrown at once
// ("Missing field `core`", or the converter's text with " on JsType.field" per level). Validation
// happens when the run starts: the defaults filled in, the rules applied in order, the first
// failing rule's text rejecting the promise (status GenericFailure) before the device is parsed
// or anything is fetched.
//
// The read records keep every field optional, as JavaScript gave it; the validated ones are the
// trainer's configurations. The trainer has no record of its own for the core of the five nested
// methods: a validated core is a `TrainConfig` whose `lora` the method fills in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "napi/error.hpp"
#include "napi/values/string_enum.hpp"
#include "train/full_finetune_config.hpp"
#include "train/preference_config.hpp"
#include "train/train_config.hpp"

namespace vornek::manager {
enum class TrainingDevice : std::uint8_t;
}  // namespace vornek::manager

namespace vornek::napi {

template <>
struct StringEnum<train::SchedulerKind> {
  static constexpr std::string_view kName = "JsSchedulerKind";
  static constexpr std::array<std::pair<std::string_view, train::SchedulerKind>, 3> kVariants{
      {{"constant", train::SchedulerKind::Constant},
       {"linear", train::SchedulerKind::Linear},
       {"cosine", train::SchedulerKind::Cosine}}};
};

template <>
struct StringEnum<train::MixedPrecision> {
  static constexpr std::string_view kName = "JsMixedPrecision";
  static constexpr std::array<std::pair<std::string_view, train::MixedPrecision>, 2> kVariants{
      {{"none", train::MixedPrecision::None}, {"bf16", train::MixedPrecision::Bf16}}};
};

}  // namespace vornek::napi

namespace vornek::node::manager_area {

struct JsLoraConfig {
  std::optional<std::uint32_t> rank;
  std::optional<double> alpha;
  std::optional<double> dropout;
  std::optional<std::vector<std::string>> target_modules;
};

struct JsOptimConfig {
  std::optional<double> learning_rate;
  std::optional<double> beta1;
  std::optional<double> beta2;
  std::optional<double> epsilon;
  std::optional<double> weight_decay;
  std::optional<double> gradient_clip;
};

struct JsSchedulerConfig {
  std::optional<train::SchedulerKind> kind;
  std::optional<std::uint32_t> warmup_steps;
};

//! The fields that the flat configuration of `trainLora` and the nested `core` share.
struct JsRunFields {
  std::optional<std::uint32_t> max_steps;
  std::optional<std::uint32_t> batch_size;
  std::optional<std::uint32_t> gradient_accumulation_steps;
  std::optional<std::uint32_t> max_seq_len;
  std::optional<std::uint32_t> eval_steps;
  std::optional<std::uint32_t> save_steps;
  //! The lowest word of the bigint's magnitude.
  std::optional<std::uint64_t> seed;
  std::optional<train::MixedPrecision> mixed_precision;
  std::optional<std::string> device;
  std::optional<JsOptimConfig> optim;
  std::optional<JsSchedulerConfig> scheduler;
};

//! The `config` of `trainLora`.
struct JsTrainConfig {
  std::string base_model_repo;
  std::string output_dir;
  std::optional<JsLoraConfig> lora;
  JsRunFields run;
};

//! The `core` of the other five methods.
struct JsTrainCoreConfig {
  std::string base_model_repo;
  //! The revision the runs fetch the base model at; none: "main".
  std::optional<std::string> base_model_revision;
  std::string output_dir;
  JsRunFields run;
};

struct JsFullFineTuneConfig {
  JsTrainCoreConfig core;
  std::optional<bool> gradient_checkpointing;
};

struct JsDpoConfig {
  JsTrainCoreConfig core;
  std::optional<JsLoraConfig> lora;
  std::optional<double> beta;
  std::optional<double> label_smoothing;
  std::optional<std::string> reference_model_repo;
  std::optional<std::string> reference_model_revision;
};

struct JsKtoConfig {
  JsTrainCoreConfig core;
  std::optional<JsLoraConfig> lora;
  std::optional<double> beta;
  std::optional<double> lambda_d;
  std::optional<double> lambda_u;
  std::optional<std::string> reference_model_repo;
  std::optional<std::string> reference_model_revision;
};

struct JsOrpoConfig {
  JsTrainCoreConfig core;
  std::optional<JsLoraConfig> lora;
  std::optional<double> lambda;
};

struct JsSimpoConfig {
  JsTrainCoreConfig core;
  std::optional<JsLoraConfig> lora;
  std::optional<double> beta;
  std::optional<double> gamma;
};

// Reading (JavaScript thread). `value` is the method's `config` argument.
napi::Result<JsTrainConfig> read_train_config(napi_env env, napi_value value);
napi::Result<JsFullFineTuneConfig> read_full_finetune_config(napi_env env, napi_value value);
napi::Result<JsDpoConfig> read_dpo_config(napi_env env, napi_value value);
napi::Result<JsKtoConfig> read_kto_config(napi_env env, napi_value value);
napi::Result<JsOrpoConfig> read_orpo_config(napi_env env, napi_value value);
napi::Result<JsSimpoConfig> read_simpo_config(napi_env env, napi_value value);

// Validation (any thread): the trainer's configuration, or the first failing rule's text with
// status GenericFailure.
napi::Result<train::LoraConfig> validate_lora_config(const std::optional<JsLoraConfig>& lora);
napi::Result<train::OptimConfig> validate_optim_config(const std::optional<JsOptimConfig>& optim);
//! The core's rules ("TrainCoreConfig." texts) and defaults; `lora` is left for the method.
napi::Result<train::TrainConfig> validate_train_core_config(const JsTrainCoreConfig& core);
napi::Result<train::TrainConfig> validate_train_config(const JsTrainConfig& config);
napi::Result<train::FullFineTuneConfig> validate_full_finetune_config(
    const JsFullFineTuneConfig& config);
napi::Result<train::DpoConfig> validate_dpo_config(const JsDpoConfig& config);
napi::Result<train::KtoConfig> validate_kto_config(const JsKtoConfig& config);
napi::Result<train::OrpoConfig> validate_orpo_config(const JsOrpoConfig& config);
napi::Result<train::SimpoConfig> validate_simpo_config(const JsSimpoConfig& config);

//! "q_proj", "k_proj", "v_proj", "o_proj".
std::vector<std::string> default_target_modules();

//! The run's device: the configuration's text, "cpu" when absent. A text the parser refuses
//! rejects with its display text, "invalid input: …" (status GenericFailure).
napi::Result<manager::TrainingDevice> training_device_of(const train::TrainConfig& config);

//! Register the `JsSchedulerKind` and `JsMixedPrecision` exports.
void register_scheduler_kind_export();
void register_mixed_precision_export();

}  // namespace vornek::node::manager_area
