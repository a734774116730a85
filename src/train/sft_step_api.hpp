#pragma once
// The supervised step's tensor work inside the libtorch library, as the engine sees it: the
// forward and backward pass of one batch, and the clipping of the collected gradients. Plain
// C++, like train/train_torch_api.hpp, whose models and stores it takes and whose
// `TrainTorchApi::sft_step` answers it; the library's src/train/torch/step.cpp implements it.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "tensor/error.hpp"
#include "train/fwd.hpp"
#include "train/train_error.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train {

class SftStepApi {
 public:
  virtual ~SftStepApi() = default;
  //! The logits of `input_ids` [batch, seq] (gradient graph kept), the masked next-token
  //! cross-entropy against `labels` [batch, seq] (−100 where untrained), and the backward pass
  //! of loss × `scale`, whose gradients add to those the variables already hold. Answers the
  //! unscaled loss; a batch without a trained position answers 0 and adds no gradient.
  virtual std::expected<float, tensor::TensorError> loss_and_backward(
      TrainableModel& model, std::span<const std::uint32_t> input_ids,
      std::span<const std::int64_t> labels, std::int64_t batch, std::int64_t seq, double scale) = 0;
  //! Clips the gradients the LoRA factors of `store` hold to a global norm of `max_norm`;
  //! answers the norm before clipping.
  virtual std::expected<float, tensor::TensorError> clip_lora_gradients(VarMap& store,
                                                                        float max_norm) = 0;
  //! As `clip_lora_gradients`, over every variable of `store`: what full fine-tuning updates.
  virtual std::expected<float, tensor::TensorError> clip_all_gradients(VarMap& store,
                                                                       float max_norm) = 0;
};

//! Trainer::step over `api`: the learning rate of the trainer's step, the batch's forward and
//! backward pass scaled by 1 / gradient_accumulation_steps, and at the end of each group the
//! clipping and the optimizer's update; `global_step` advances on every success.
std::expected<float, TrainError> run_sft_step(Trainer& trainer, SftStepApi& api,
                                              const SftBatch& batch);

//! A micro-batch's forward and backward pass of loss × the scale it is given, answering the
//! unscaled loss.
using ScaledBackward = std::function<std::expected<float, tensor::TensorError>(double scale)>;

//! The update every training step ends with, supervised or preference: `backward` with the
//! scale 1 / gradient_accumulation_steps (0 acts as 1); at the end of each accumulation group
//! the clipping of the LoRA gradients to `gradient_clip` (through `api`) and the optimizer's
//! update; `global_step` advances on every success. Answers the micro-batch's unscaled loss. A
//! failing backward pass changes no counter; a failing update leaves the call counted in
//! `accum_count` and `global_step` as it was.
std::expected<float, TrainError> run_step_update(Trainer& trainer, SftStepApi& api,
                                                 const ScaledBackward& backward);

}  // namespace vornek::train
