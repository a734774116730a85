/*
 * Turns a batch's logits and labels into a loss, runs its backward pass and limits the gradients
 * that result. sft_loss_backward chains the model's forward, next_token_pairs and
 * masked_cross_entropy, then differentiates the scaled loss, so gradients add up in the variables
 * from call to call. Clipping is a separate call that rewrites those same gradients, so it belongs
 * after the last backward pass of an update and before the optimizer reads them. StepApi checks
 * raw spans and stores before passing them on.
 */
#include "train/torch/step.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "train/sft_step_api.hpp"

namespace vornek::train {

std::expected<NextTokenPairs, tensor::TensorError> next_token_pairs(const at::Tensor& logits,
                                                                    const at::Tensor& labels) {
  if (logits.dim() != 3) {
    return std::unexpected(tensor::TensorError::shape(
        fmt::format("next-token logits need 3 dimensions [B, T, V], got {} of shape [{}]",
                    logits.dim(), fmt::join(logits.sizes(), ", "))));
  }
  const std::int64_t rows = logits.size(0);
  const std::int64_t length = logits.size(1);
  if (labels.dim() != 2 || labels.size(0) != rows || labels.size(1) != length) {
    return std::unexpected(tensor::TensorError::shape(
        fmt::format("labels of shape [{}] do not match the input's [{}, {}]",
                    fmt::join(labels.sizes(), ", "), rows, length)));
  }
  return torch_side::torch_guarded<NextTokenPairs>([&] {
    // Rows of length 0 or 1 have no next token and give zero pairs rather than a negative length.
    // With B = 2 and T = 4, shifted is 3: logits 0 to 2 meet labels 1 to 3, six pairs in all.
    const std::int64_t shifted = length > 0 ? length - 1 : 0;
    return NextTokenPairs{
        logits.narrow(1, 0, shifted).reshape({rows * shifted, logits.size(2)}),
        labels.narrow(1, length - shifted, shifted).reshape({rows * shifted}).to(at::kLong)};
  });
}

std::expected<at::Tensor, tensor::TensorError> masked_cross_entropy(const at::Tensor& logits,
                                                                    const at::Tensor& targets,
                                                                    std::int64_t ignore) {
  if (logits.dim() < 2) {
    return std::unexpected(tensor::TensorError::shape(
        fmt::format("log-softmax needs at least 2 dimensions, the logits have {}", logits.dim())));
  }
  return torch_side::torch_guarded<at::Tensor>([&]() -> at::Tensor {
    const at::Tensor x = logits.to(at::kFloat);
    // The log-softmax is independent of the shift m; m without gradient keeps the derivative
    // the plain softmax − one-hot.
    const at::Tensor m = std::get<0>(x.max(1, /*keepdim=*/true)).detach();
    // The largest entry of d is 0, so exp stays within 0 to 1 and the sum is at least 1. Logits
    // 1000 and 998, whose exp would overflow f32, become 0 and −2 and give about −0.127 and
    // −2.127.
    const at::Tensor d = x - m;
    const at::Tensor logp = d - d.exp().sum(1, /*keepdim=*/true).log();
    const at::Tensor valid = targets.ne(ignore);
    // gather needs an index inside the vocabulary, so ignored targets point at class 0 for the
    // lookup; their zero weight drops the picked value again.
    const at::Tensor safe = at::where(valid, targets, at::zeros_like(targets)).to(at::kLong);
    const at::Tensor picked = logp.gather(1, safe.unsqueeze(1)).squeeze(1);
    const at::Tensor weight = valid.to(at::kFloat);
    const float n = weight.sum().item<float>();
    // Dividing by a zero count would give NaN. The constant returned here has no graph, which
    // sft_loss_backward tests before it calls backward.
    if (n <= 0) return at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(x.device()));
    return (-picked * weight).sum() * static_cast<double>(1.0f / n);
  });
}

std::expected<float, tensor::TensorError> global_grad_norm(std::span<const at::Tensor> variables) {
  return torch_side::torch_guarded<float>([&] {
    double total = 0.0;
    for (const at::Tensor& v : variables) {
      const at::Tensor& g = v.grad();
      if (!g.defined()) continue;
      // Squares are summed per variable and only the total takes a root: gradients of norm 3 and 4
      // give √(9 + 16) = 5.
      total += static_cast<double>(g.to(at::kFloat).square().sum().item<float>());
    }
    return static_cast<float>(std::sqrt(total));
  });
}

std::expected<float, tensor::TensorError> clip_grad_norm(std::span<const at::Tensor> variables,
                                                         float max_norm) {
  const auto norm = global_grad_norm(variables);
  if (!norm) return norm;
  // The negated test also catches a NaN max_norm, and the zero test keeps the division below
  // defined.
  if (*norm == 0.0f || !(max_norm > 0.0f && std::isfinite(max_norm)) || max_norm >= *norm) {
    return norm;
  }
  const double factor = static_cast<double>(max_norm) / static_cast<double>(*norm);
  return torch_side::torch_guarded<float>([&] {
    at::NoGradGuard no_grad;
    for (const at::Tensor& v : variables) {
      // Scaling in place changes the tensor the variable itself holds, so the optimizer sees the
      // clipped values. A norm of 5 with max_norm 1 multiplies each gradient by 0.2.
      if (const at::Tensor& g = v.grad(); g.defined()) g.mul_(factor);
    }
    return *norm;
  });
}

std::expected<float, tensor::TensorError> sft_loss_backward(
    const torch_side::TrainableModelImpl& model, const at::Tensor& input_ids,
    const at::Tensor& labels, double scale) {
  return torch_side::torch_guarded<float>([&]() -> std::expected<float, tensor::TensorError> {
    const at::Tensor logits = model.forward(input_ids);
    auto pairs = next_token_pairs(logits, labels);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    auto loss = masked_cross_entropy(pairs->logits, pairs->targets, k_ignore_index);
    if (!loss) return std::unexpected(std::move(loss.error()));
    const float value = loss->item<float>();
    // backward throws on a loss without graph, as a fully masked batch gives. Four calls with
    // scale 0.25 leave the mean of their gradients, while each still answers its own unscaled
    // loss.
    if (loss->requires_grad()) (*loss * scale).backward();
    return value;
  });
}

at::Tensor batch_tensor(std::span<const std::int64_t> values, std::int64_t batch,
                        std::int64_t seq) {
  // reshape throws when the count is not batch × seq, and nothing here catches it, so call this
  // under torch_guarded as loss_and_backward does.
  return at::tensor(at::ArrayRef<std::int64_t>(values.data(), values.size()), at::kLong)
      .reshape({batch, seq});
}

namespace {

class StepApi final : public SftStepApi {
 public:
  std::expected<float, tensor::TensorError> loss_and_backward(
      TrainableModel& model, std::span<const std::uint32_t> input_ids,
      std::span<const std::int64_t> labels, std::int64_t batch, std::int64_t seq,
      double scale) override {
    const auto cells = static_cast<std::size_t>(batch * seq);
    // The signs need their own test because two negative sizes multiply to a plausible count: −2
    // by −3 would match 6 ids.
    if (batch < 0 || seq < 0 || input_ids.size() != cells || labels.size() != cells) {
      return std::unexpected(tensor::TensorError::shape(
          fmt::format("a batch of [{}, {}] has {} input ids and {} labels", batch, seq,
                      input_ids.size(), labels.size())));
    }
    // This outer guard covers the building of the argument tensors, which happens before
    // sft_loss_backward enters its own.
    return torch_side::torch_guarded<float>([&] {
      return sft_loss_backward(torch_side::trainable_model_impl(model),
                               torch_side::token_tensor(input_ids, batch, seq),
                               batch_tensor(labels, batch, seq), scale);
    });
  }

  std::expected<float, tensor::TensorError> clip_lora_gradients(VarMap& store,
                                                                float max_norm) override {
    const torch_side::VarMapImpl* impl = torch_side::var_map_impl(store);
    if (impl == nullptr) {
      return std::unexpected(tensor::TensorError::unsupported(
          "the variable store was not made by the training library"));
    }
    // Only the collected adapter variables enter the norm and get scaled; gradients of other
    // variables in the store stay as they are.
    return clip_grad_norm(torch_side::collect_lora_vars(*impl), max_norm);
  }

  std::expected<float, tensor::TensorError> clip_all_gradients(VarMap& store,
                                                               float max_norm) override {
    const torch_side::VarMapImpl* impl = torch_side::var_map_impl(store);
    if (impl == nullptr) {
      return std::unexpected(tensor::TensorError::unsupported(
          "the variable store was not made by the training library"));
    }
    return clip_grad_norm(torch_side::collect_all_vars(*impl), max_norm);
  }
};

}  // namespace

SftStepApi& torch_side::sft_step_impl() {
  // Built on the first call and kept for the rest of the program, so the reference stays valid;
  // the object holds no state.
  static StepApi api;
  return api;
}

}  // namespace vornek::train
