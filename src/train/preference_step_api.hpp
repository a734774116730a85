#pragma once
// The preference methods' tensor work inside the libtorch library, as the engine sees it: the
// frozen reference model of DPO and KTO, and the forward and backward pass of one batch of each
// method. Plain C++, like train/sft_step_api.hpp; `TrainTorchApi::preference_step` answers it
// and the library's src/train/torch/preference.cpp implements it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "tensor/error.hpp"
#include "train/fwd.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train {

//! A model that only answers logits, detached from any gradient graph: the reference model of
//! DPO and KTO. It has no variables, so nothing ever changes it.
class FrozenModel {
 public:
  virtual ~FrozenModel() = default;
  //! The f32 logits [batch, seq, vocab] of `ids` (batch × seq, row-major).
  virtual std::expected<Logits, tensor::TensorError> forward_frozen(
      std::span<const std::uint32_t> ids, std::int64_t batch, std::int64_t seq) = 0;
};

//! One side of a batch: token ids and their labels (the id where trained, −100 elsewhere, not
//! shifted), both batch × seq row-major.
struct TokenRows {
  std::span<const std::uint32_t> input_ids;
  std::span<const std::int64_t> labels;
  std::int64_t batch = 0;
  std::int64_t seq = 0;
};

//! Every call below runs its forward passes, computes the method's loss in f32 from f32
//! sequence log-probabilities, and runs the backward pass of loss × `scale`, whose gradients
//! add to those the variables already hold. It answers the unscaled loss; a loss that depends
//! on no variable is not differentiated. The reference passes build no gradient graph.
class PreferenceStepApi {
 public:
  virtual ~PreferenceStepApi() = default;
  //! `model` (built without adapters, over a store of its own) as a frozen model.
  virtual std::shared_ptr<FrozenModel> freeze(std::unique_ptr<TrainableModel> model) = 0;
  //! mean(−log σ(β((π_c − ρ_c) − (π_r − ρ_r)))).
  virtual std::expected<float, tensor::TensorError> dpo_loss_and_backward(
      TrainableModel& policy, FrozenModel& reference, const TokenRows& chosen,
      const TokenRows& rejected, float beta, double scale) = 0;
  //! mean(y λ_d (−log σ(βr)) + (1 − y) λ_u (−log σ(−βr))), r = π − ρ, y = `desirable` [batch].
  virtual std::expected<float, tensor::TensorError> kto_loss_and_backward(
      TrainableModel& policy, FrozenModel& reference, const TokenRows& rows,
      std::span<const float> desirable, float beta, float lambda_d, float lambda_u,
      double scale) = 0;
  //! The chosen side's next-token loss + λ · the mean odds-ratio term of the valid rows.
  virtual std::expected<float, tensor::TensorError> orpo_loss_and_backward(
      TrainableModel& policy, const TokenRows& chosen, const TokenRows& rejected, float lambda,
      double scale) = 0;
  //! mean(valid · −log σ(β((avg_c − avg_r) − γ))).
  virtual std::expected<float, tensor::TensorError> simpo_loss_and_backward(
      TrainableModel& policy, const TokenRows& chosen, const TokenRows& rejected, float beta,
      float gamma, double scale) = 0;
};

}  // namespace vornek::train
