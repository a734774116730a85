#include "train/torch/step.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <type_traits>
#include <vector>

namespace vornek::train {

namespace {

// What `body` answers, with an exception that torch throws on the way turned into the
// library error of its text.
template <class T, class Body>
std::expected<T, tensor::TensorError> guarded(Body&& body) {
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const c10::Error& e) {
    return std::unexpected(tensor::TensorError::library(e.what_without_backtrace()));
  } catch (const std::exception& e) {
    return std::unexpected(tensor::TensorError::library(e.what()));
  }
}

}  // namespace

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
  return guarded<NextTokenPairs>([&] {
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
  return guarded<at::Tensor>([&]() -> at::Tensor {
    const at::Tensor x = logits.to(at::kFloat);
    // The log-softmax is independent of the shift m; m without gradient keeps the derivative
    // the plain softmax − one-hot.
    const at::Tensor m = std::get<0>(x.max(1, /*keepdim=*/true)).detach();
    const at::Tensor d = x - m;
    const at::Tensor logp = d - d.exp().sum(1, /*keepdim=*/true).log();
    const at::Tensor valid = targets.ne(ignore);
    const at::Tensor safe = at::where(valid, targets, at::zeros_like(targets)).to(at::kLong);
    const at::Tensor picked = logp.gather(1, safe.unsqueeze(1)).squeeze(1);
    const at::Tensor weight = valid.to(at::kFloat);
    const float n = weight.sum().item<float>();
    if (n <= 0) return at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(x.device()));
    return (-picked * weight).sum() * static_cast<double>(1.0f / n);
  });
}

std::expected<float, tensor::TensorError> global_grad_norm(std::span<const at::Tensor> variables) {
  return guarded<float>([&] {
    double total = 0.0;
    for (const at::Tensor& v : variables) {
      const at::Tensor& g = v.grad();
      if (!g.defined()) continue;
      total += static_cast<double>(g.to(at::kFloat).square().sum().item<float>());
    }
    return static_cast<float>(std::sqrt(total));
  });
}

std::expected<float, tensor::TensorError> clip_grad_norm(std::span<const at::Tensor> variables,
                                                         float max_norm) {
  const auto norm = global_grad_norm(variables);
  if (!norm) return norm;
  if (*norm == 0.0f || !(max_norm > 0.0f && std::isfinite(max_norm)) || max_norm >= *norm) {
    return norm;
  }
  const double factor = static_cast<double>(max_norm) / static_cast<double>(*norm);
  return guarded<float>([&] {
    at::NoGradGuard no_grad;
    for (const at::Tensor& v : variables) {
      if (const at::Tensor& g = v.grad(); g.defined()) g.mul_(factor);
    }
    return *norm;
  });
}

std::expected<std::unique_ptr<torch::optim::AdamW>, tensor::TensorError> make_adamw(
    std::span<const at::Tensor> variables, const AdamWSettings& settings) {
  return guarded<std::unique_ptr<torch::optim::AdamW>>([&] {
    torch::optim::AdamWOptions options(settings.learning_rate);
    options.betas({settings.beta1, settings.beta2})
        .eps(settings.epsilon)
        .weight_decay(settings.weight_decay);
    return std::make_unique<torch::optim::AdamW>(
        std::vector<at::Tensor>(variables.begin(), variables.end()), options);
  });
}

void set_learning_rate(torch::optim::AdamW& optimizer, double lr) {
  for (auto& group : optimizer.param_groups()) group.options().set_lr(lr);
}

std::expected<void, tensor::TensorError> adamw_update(torch::optim::AdamW& optimizer) {
  return guarded<void>([&] {
    optimizer.step();
    // Undefined rather than zero: a variable that the next steps leave without a gradient is
    // skipped by the next update instead of moved by its moments.
    for (auto& group : optimizer.param_groups()) {
      for (at::Tensor& p : group.params()) p.mutable_grad() = at::Tensor();
    }
  });
}

}  // namespace vornek::train
