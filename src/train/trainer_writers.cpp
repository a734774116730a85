// Trainer's file writers over its store. The adapter's LoRA factors are copied out first (each
// read takes the store's lock for its own length) and written without holding it: they are
// small, and renamed on their way out. A checkpoint holds every variable, the whole model in a
// full fine-tune, so its variables are written from the store's own tensors, under its lock.
#include "train/adapter_export.hpp"
#include "train/checkpoint.hpp"
#include "train/stored_variable.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace vornek::train {

namespace {

// The training library's stores know each variable's shape and element type.
const VarMap* training_store(const tensor::TorchVarStore& store) {
  return dynamic_cast<const VarMap*>(&store);
}

TrainError not_a_training_store() {
  return TrainError::tensor(
      tensor::TensorError::unsupported("the variable store was not made by the training library"));
}

std::expected<std::vector<StoredVariable>, TrainError> store_snapshot(
    const tensor::TorchVarStore& store, bool (*keep)(std::string_view name) noexcept) {
  const auto* training = training_store(store);
  if (training == nullptr) return std::unexpected(not_a_training_store());
  auto variables = snapshot_variables(*training, keep);
  if (!variables) return std::unexpected(TrainError::tensor(std::move(variables.error())));
  return std::move(*variables);
}

}  // namespace

std::expected<void, TrainError> Trainer::save_adapter(const tensor::TorchVarStore& varmap,
                                                      const std::string& output_dir,
                                                      const LoraConfig& lora,
                                                      const std::string& base_model_repo) {
  // Only the LoRA factors go into the adapter: the base weights of a full fine-tune, which
  // are variables too, are left in the store rather than copied out to be dropped.
  auto variables = store_snapshot(varmap, is_lora_factor_name);
  if (!variables) return std::unexpected(std::move(variables.error()));
  return write_adapter(output_dir, lora, base_model_repo, *variables);
}

std::expected<void, TrainError> Trainer::save_checkpoint(const std::string& output_dir,
                                                         std::uint64_t global_step,
                                                         const tensor::TorchVarStore& varmap,
                                                         const TrainConfig& config) {
  const auto* training = training_store(varmap);
  if (training == nullptr) return std::unexpected(not_a_training_store());
  return write_streamed_checkpoint(output_dir, global_step,
                                   streamed_tensors_of(*training, training->var_records()), config);
}

}  // namespace vornek::train
