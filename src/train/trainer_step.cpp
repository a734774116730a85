// Trainer::step: one supervised micro-batch, and the update that closes every training step
// (the preference steps' too). The tensor work runs in the libtorch library
// (train/sft_step_api.hpp); the trainer keeps the counters and closes each accumulation group
// with the optimizer's update.
#include <fmt/format.h>

#include <algorithm>

#include "train/batch.hpp"
#include "train/sft_step_api.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace vornek::train {

namespace {

TrainError tensor_failure(tensor::TensorError error) {
  return TrainError::tensor(std::move(error));
}

TrainError no_model() {
  return TrainError::invalid_config(
      "Trainer::step requires a loaded model — call load_base_model first");
}

}  // namespace

std::expected<float, TrainError> Trainer::step(const SftBatch& batch) {
  if (!model) return std::unexpected(no_model());
  auto api = train_torch_api();
  if (!api) return std::unexpected(tensor_failure(std::move(api.error())));
  return run_sft_step(*this, (*api)->sft_step(), batch);
}

std::expected<float, TrainError> run_sft_step(Trainer& trainer, SftStepApi& api,
                                              const SftBatch& batch) {
  if (!trainer.model) return std::unexpected(no_model());
  trainer.optimizer->set_learning_rate(trainer.schedule.lr(trainer.global_step));
  const auto& ids = batch.input_ids;
  if (ids.shape.size() != 2 || batch.labels.shape != ids.shape) {
    return std::unexpected(tensor_failure(tensor::TensorError::shape(
        fmt::format("labels of shape [{}] do not match the input's [{}]",
                    fmt::join(batch.labels.shape, ", "), fmt::join(ids.shape, ", ")))));
  }
  return run_step_update(trainer, api, [&](double scale) {
    return api.loss_and_backward(*trainer.model, ids.values, batch.labels.values, ids.shape[0],
                                 ids.shape[1], scale);
  });
}

std::expected<float, TrainError> run_step_update(Trainer& trainer, SftStepApi& api,
                                                 const ScaledBackward& backward) {
  const std::uint64_t group =
      std::max<std::uint64_t>(trainer.config.gradient_accumulation_steps, 1);
  auto loss = backward(1.0 / static_cast<double>(group));
  if (!loss) return std::unexpected(tensor_failure(std::move(loss.error())));
  trainer.accum_count += 1;
  if (trainer.accum_count >= group) {
    if (const auto clip = trainer.config.optim.gradient_clip) {
      auto* store = dynamic_cast<VarMap*>(trainer.varmap.get());
      if (store == nullptr) {
        return std::unexpected(tensor_failure(tensor::TensorError::unsupported(
            "the variable store was not made by the training library")));
      }
      // Full fine-tuning updates every variable, so it clips them all; with the LoRA list its
      // store (which holds no factor) would measure a norm of 0 and never clip.
      auto clipped = trainer.full_finetune ? api.clip_all_gradients(*store, *clip)
                                           : api.clip_lora_gradients(*store, *clip);
      if (!clipped) return std::unexpected(tensor_failure(std::move(clipped.error())));
    }
    if (auto updated = trainer.optimizer->step(); !updated) {
      return std::unexpected(optimizer_error(std::move(updated.error())));
    }
    trainer.accum_count = 0;
  }
  trainer.global_step += 1;
  return *loss;
}

}  // namespace vornek::train
