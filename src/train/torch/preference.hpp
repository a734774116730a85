#pragma once
// The numerics of the preference methods inside the libtorch library: the summed log-probability
// of a row's trained tokens, the log-sigmoid and log-odds they pass through, the four losses,
// and the forward and backward pass of one batch of each method. The losses take tensors of any
// float type and compute in it: the steps hand them f32 log-probabilities, the tests f64 leaves.
// Like masked_cross_entropy, the sequence log-probability never pools across rows: a row's
// value depends on its own positions only.

#include <ATen/ATen.h>

#include <cstdint>
#include <expected>
#include <memory>

#include "tensor/error.hpp"
#include "train/preference_step_api.hpp"
#include "train/torch/model.hpp"

namespace vornek::train {

//! For each row b of `logits` [B, T, V] (converted to f32), Σ over t in 0 … T − 2 of
//! log_softmax(logits[b, t])[labels[b, t + 1]], the positions whose target is −100 left out:
//! [B] f32. labels[b, 0] is never a target; a row without a trained target gives 0, and its
//! logits get no gradient.
std::expected<at::Tensor, tensor::TensorError> sequence_log_probs(const at::Tensor& logits,
                                                                  const at::Tensor& labels);

//! The number of targets sequence_log_probs scores in each row of `labels` [B, T]: [B] f32.
std::expected<at::Tensor, tensor::TensorError> target_token_counts(const at::Tensor& labels);

//! min(x, 0) − ln(1 + e^−|x|), elementwise: log σ(x) without overflow for any finite x.
at::Tensor log_sigmoid(const at::Tensor& x);

//! ln(p / (1 − p)) for p = eˣ capped at 0.9999999: an x of 0 gives ≈ 16.12, never ∞.
at::Tensor log_odds(const at::Tensor& x);

//! A side's average log-probability per trained token, and whether it has any: avg = lp / n
//! where n > 0, 0 elsewhere; `has` is 1 where n > 0 (in the type of `lp`).
struct SideAverage {
  at::Tensor avg;
  at::Tensor has;
};
std::expected<SideAverage, tensor::TensorError> side_average(const at::Tensor& lp,
                                                             const at::Tensor& counts);

//! mean(−log σ(β((π_c − ρ_c) − (π_r − ρ_r)))), every argument [B].
std::expected<at::Tensor, tensor::TensorError> dpo_loss(const at::Tensor& pi_c,
                                                        const at::Tensor& pi_r,
                                                        const at::Tensor& rho_c,
                                                        const at::Tensor& rho_r, double beta);

//! mean(y λ_d (−log σ(βr)) + (1 − y) λ_u (−log σ(−βr))) with r = π − ρ, y 1 for a desirable
//! row and 0 for an undesirable one. No KL estimate is subtracted from r.
std::expected<at::Tensor, tensor::TensorError> kto_loss(const at::Tensor& pi, const at::Tensor& rho,
                                                        const at::Tensor& y, double beta,
                                                        double lambda_d, double lambda_u);

//! nll + λ · mean(valid · −log σ(log_odds(avg_c) − log_odds(avg_r))): rows where `valid` is 0
//! add nothing but count in the mean.
std::expected<at::Tensor, tensor::TensorError> orpo_loss(const at::Tensor& nll,
                                                         const at::Tensor& avg_c,
                                                         const at::Tensor& avg_r,
                                                         const at::Tensor& valid, double lambda);

//! mean(valid · −log σ(β((avg_c − avg_r) − γ))): the margin γ is subtracted before the scaling.
std::expected<at::Tensor, tensor::TensorError> simpo_loss(const at::Tensor& avg_c,
                                                          const at::Tensor& avg_r,
                                                          const at::Tensor& valid, double beta,
                                                          double gamma);

namespace torch_side {

//! The reference model: a model without adapters whose logits are computed without any
//! gradient graph.
class FrozenModelImpl final : public FrozenModel {
 public:
  explicit FrozenModelImpl(std::unique_ptr<TrainableModel> model) : model_(std::move(model)) {}
  //! Logits [B, T, V] in the element type of the architecture's forward, without graph.
  at::Tensor forward(const at::Tensor& ids) const;
  std::expected<Logits, TensorError> forward_frozen(std::span<const std::uint32_t> ids,
                                                    std::int64_t batch, std::int64_t seq) override;

 private:
  std::unique_ptr<TrainableModel> model_;
};

//! The preference steps' tensor work, which the training interface answers.
PreferenceStepApi& preference_step_impl();

}  // namespace torch_side

//! One side of a batch as tensors: ids and labels [B, T], signed 64-bit.
struct SideTensors {
  at::Tensor ids;
  at::Tensor labels;
};

//! The steps' forward and backward passes (the bodies of PreferenceStepApi's calls): the
//! method's loss, the backward pass of loss × `scale` unless the loss depends on no variable,
//! and the unscaled loss as the answer.
std::expected<float, tensor::TensorError> dpo_loss_backward(
    const torch_side::TrainableModelImpl& policy, const torch_side::FrozenModelImpl& reference,
    const SideTensors& chosen, const SideTensors& rejected, double beta, double scale);
std::expected<float, tensor::TensorError> kto_loss_backward(
    const torch_side::TrainableModelImpl& policy, const torch_side::FrozenModelImpl& reference,
    const SideTensors& rows, const at::Tensor& desirable, double beta, double lambda_d,
    double lambda_u, double scale);
std::expected<float, tensor::TensorError> orpo_loss_backward(
    const torch_side::TrainableModelImpl& policy, const SideTensors& chosen,
    const SideTensors& rejected, double lambda, double scale);
std::expected<float, tensor::TensorError> simpo_loss_backward(
    const torch_side::TrainableModelImpl& policy, const SideTensors& chosen,
    const SideTensors& rejected, double beta, double gamma, double scale);

}  // namespace vornek::train
