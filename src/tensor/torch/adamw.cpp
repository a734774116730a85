// torch::optim::AdamW over named variables. Its update is decoupled weight decay with the bias
// correction of each parameter's own update count; the trainer's variables all receive a
// gradient in every accumulation group, so that count is the optimizer's count of updates.

#include "tensor/torch/adamw.hpp"

#include <fmt/format.h>
#include <torch/optim/adamw.h>

namespace vornek::tensor::torch_side {

namespace {

class AdamW final : public TorchOptimizer {
 public:
  AdamW(std::vector<at::Tensor> variables, std::vector<std::string> names,
        const AdamWSettings& settings)
      : names_(std::move(names)),
        settings_(settings),
        optimizer_(std::move(variables), torch::optim::AdamWOptions(settings.learning_rate)
                                             .betas({settings.beta1, settings.beta2})
                                             .eps(settings.epsilon)
                                             .weight_decay(settings.weight_decay)) {}

  std::vector<std::string> parameters() const override { return names_; }
  AdamWSettings settings() const override { return settings_; }

  void set_learning_rate(double learning_rate) override {
    settings_.learning_rate = learning_rate;
    for (auto& group : optimizer_.param_groups()) {
      static_cast<torch::optim::AdamWOptions&>(group.options()).lr(learning_rate);
    }
  }

  std::uint64_t updates() const override { return updates_; }

  std::expected<void, TensorError> step() override {
    try {
      at::NoGradGuard no_grad;
      optimizer_.step();
      ++updates_;
      // Cleared to no gradient at all, not to zeros: a variable that the next group's passes
      // do not reach is then skipped and keeps its moments.
      for (auto& group : optimizer_.param_groups()) {
        for (at::Tensor& p : group.params()) p.mutable_grad() = at::Tensor();
      }
      return {};
    } catch (const c10::Error& e) {
      return std::unexpected(TensorError::library(e.what_without_backtrace()));
    }
  }

 private:
  std::vector<std::string> names_;
  AdamWSettings settings_;
  torch::optim::AdamW optimizer_;
  std::uint64_t updates_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<TorchOptimizer>, TensorError> new_adamw(
    std::vector<at::Tensor> variables, std::vector<std::string> names,
    const AdamWSettings& settings) {
  try {
    return std::make_unique<AdamW>(std::move(variables), std::move(names), settings);
  } catch (const c10::Error& e) {
    return std::unexpected(TensorError::library(e.what_without_backtrace()));
  }
}

}  // namespace vornek::tensor::torch_side
