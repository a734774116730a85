#pragma once
// TrainConfig: everything one fine-tuning run is told, as the caller built it from the user's
// options. The field order is also the member order of the configuration in checkpoint files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornek::codec {
class JsonText;
}  // namespace vornek::codec

namespace vornek::train {

//! The shape of the adapters. Dropout is recorded in the files written, never applied.
struct LoraConfig {
  std::uint64_t rank = 0;
  float alpha = 0;
  float dropout = 0;
  //! The short names of the projections to adapt ("q_proj", "v_proj").
  std::vector<std::string> target_modules;
};

struct OptimConfig {
  double learning_rate = 0;
  double beta1 = 0;
  double beta2 = 0;
  double epsilon = 0;
  double weight_decay = 0;
  //! The largest global gradient norm a step lets through; none: no clipping.
  std::optional<float> gradient_clip;
};

//! Written "Constant", "Linear", "Cosine".
enum class SchedulerKind : std::uint8_t { Constant, Linear, Cosine };

struct SchedulerConfig {
  SchedulerKind kind = SchedulerKind::Constant;
  std::uint64_t warmup_steps = 0;
};

//! Written "None", "Bf16": the element type of the base weights and of the trainable variables
//! (f32 or bf16).
enum class MixedPrecision : std::uint8_t { None, Bf16 };

//! The text forms above.
const char* scheduler_kind_name(SchedulerKind kind) noexcept;
const char* mixed_precision_name(MixedPrecision precision) noexcept;

struct TrainConfig {
  //! The Hub repository id of the base model.
  std::string base_model_repo;
  //! Receives the checkpoints and the exported adapter.
  std::string output_dir;
  LoraConfig lora;
  OptimConfig optim;
  SchedulerConfig scheduler;
  //! Step calls of the run (one micro-batch each).
  std::uint64_t max_steps = 0;
  //! Rows per batch, as the caller asks the dataset for them.
  std::uint64_t batch_size = 0;
  //! Step calls per optimizer update; 0 acts as 1.
  std::uint64_t gradient_accumulation_steps = 0;
  //! Recorded only: the datasets are given their own maximum length.
  std::uint64_t max_seq_len = 0;
  //! Recorded only: no evaluation runs.
  std::optional<std::uint64_t> eval_steps;
  //! The checkpoint interval of the caller's loop.
  std::optional<std::uint64_t> save_steps;
  //! Recorded only: nothing is seeded from it.
  std::uint64_t seed = 0;
  MixedPrecision mixed_precision = MixedPrecision::None;
  //! The device as the user named it; the caller resolves it ("cpu" when absent).
  std::optional<std::string> device;
  //! The revision of `base_model_repo` the base model is fetched at; none: "main". Not part of
  //! the checkpoints' layout.
  std::optional<std::string> base_model_revision;
};

//! Lays `config` out into `json` as checkpoint files hold it: its members in the order above
//! (all but `base_model_revision`), the enumerations by the names above, an absent value as
//! null.
void write_train_config(codec::JsonText& json, const TrainConfig& config);

}  // namespace vornek::train
