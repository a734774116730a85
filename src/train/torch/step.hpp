#pragma once
// The numerics of a training step inside the libtorch library: the next-token pairs of a batch,
// the masked next-token loss, and the global gradient norm and its clipping. The gradients a
// step collects are the variables' own `.grad` tensors: backward passes add into them, and the
// store's AdamW (tensor/torch/adamw.hpp) reads them in its update and then clears them.

#include <ATen/ATen.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "tensor/error.hpp"
#include "train/batch.hpp"
#include "train/torch/model.hpp"

namespace vornek::train {

//! The logits of positions 0 … T − 2 of every row of `logits` [B, T, V], flattened to
//! [B·(T − 1), V], and the labels [B, T] of positions 1 … T − 1 as the targets they score,
//! [B·(T − 1)] signed 64-bit.
struct NextTokenPairs {
  at::Tensor logits;
  at::Tensor targets;
};
std::expected<NextTokenPairs, tensor::TensorError> next_token_pairs(const at::Tensor& logits,
                                                                    const at::Tensor& labels);

//! The mean negative log-likelihood of `targets` [N] under `logits` [N, V] (any float type,
//! computed in f32) over the positions whose target is not `ignore`, all rows pooled. A batch
//! without a trained position answers a constant 0 without gradient graph.
std::expected<at::Tensor, tensor::TensorError> masked_cross_entropy(const at::Tensor& logits,
                                                                    const at::Tensor& targets,
                                                                    std::int64_t ignore);

//! √ of the sum of every listed variable's squared gradient (each summed in f32, the total in
//! f64); variables without a gradient are skipped.
std::expected<float, tensor::TensorError> global_grad_norm(std::span<const at::Tensor> variables);

//! Scales the listed variables' gradients so that their global norm is `max_norm` when it is
//! above it; a `max_norm` that is not a positive finite number never clips. Answers the norm
//! before clipping.
std::expected<float, tensor::TensorError> clip_grad_norm(std::span<const at::Tensor> variables,
                                                         float max_norm);

//! `values` (batch × seq, row-major, copied) as a [batch, seq] signed 64-bit tensor: a batch's
//! labels (its ids become one through torch_side::token_tensor).
at::Tensor batch_tensor(std::span<const std::int64_t> values, std::int64_t batch, std::int64_t seq);

//! The supervised step's forward and backward pass: the logits of `input_ids` [B, T] (signed
//! 64-bit), the masked next-token loss against `labels` [B, T], and the backward pass of
//! loss × `scale`, whose gradients add to those the variables hold. Answers the unscaled loss;
//! a loss without gradient graph (no trained position) is not differentiated.
std::expected<float, tensor::TensorError> sft_loss_backward(
    const torch_side::TrainableModelImpl& model, const at::Tensor& input_ids,
    const at::Tensor& labels, double scale);

}  // namespace vornek::train
