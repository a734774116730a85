// Trainer's file writers over its store: the variables are copied out first (each read takes
// the store's lock for its own length), then written without holding it.
#include "train/adapter_export.hpp"
#include "train/checkpoint.hpp"
#include "train/stored_variable.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace vornek::train {

namespace {

// The training library's stores know each variable's shape and element type.
std::expected<std::vector<StoredVariable>, TrainError> store_snapshot(
    const tensor::TorchVarStore& store, bool (*keep)(std::string_view name) noexcept = nullptr) {
  const auto* training = dynamic_cast<const VarMap*>(&store);
  if (training == nullptr) {
    return std::unexpected(TrainError::tensor(tensor::TensorError::unsupported(
        "the variable store was not made by the training library")));
  }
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
  auto variables = store_snapshot(varmap);
  if (!variables) return std::unexpected(std::move(variables.error()));
  return write_checkpoint(output_dir, global_step, *variables, config);
}

}  // namespace vornek::train
