// The trainer's construction and its progress reports; loading, steps and the file writers are
// defined with the code they drive.

#include "train/trainer.hpp"

#include "train/stored_variable.hpp"

namespace vornek::train {

std::vector<std::string> lora_variable_names(const tensor::TorchVarStore& varmap) {
  std::vector<std::string> names = varmap.names();
  std::erase_if(names, [](const std::string& name) { return !is_lora_factor_name(name); });
  return names;
}

Trainer::Trainer(TrainConfig config, std::shared_ptr<tensor::TorchVarStore> varmap,
                 tensor::Device device, std::unique_ptr<tensor::TorchOptimizer> optimizer)
    : config(std::move(config)),
      optimizer(std::move(optimizer)),
      varmap(std::move(varmap)),
      schedule(this->config.scheduler, this->config.max_steps, this->config.optim.learning_rate),
      total_steps(this->config.max_steps),
      device(device) {}

std::expected<Trainer, TrainError> Trainer::create(TrainConfig config,
                                                   std::shared_ptr<tensor::TorchVarStore> varmap,
                                                   tensor::Device device) {
  // The rank is checked first: a configuration with both faults reports only the rank.
  if (config.lora.rank == 0)
    return std::unexpected(TrainError::invalid_config("lora.rank must be > 0"));
  if (config.max_steps == 0)
    return std::unexpected(TrainError::invalid_config("max_steps must be > 0"));
  if (!varmap) return std::unexpected(TrainError::invalid_config("no variable store was given"));
  const OptimConfig& o = config.optim;
  const tensor::AdamWSettings settings{o.learning_rate, o.beta1, o.beta2, o.epsilon,
                                       o.weight_decay};
  const std::vector<std::string> names = lora_variable_names(*varmap);
  auto optimizer = varmap->new_adamw(names, settings);
  if (!optimizer) return std::unexpected(optimizer_error(std::move(optimizer.error())));
  return Trainer(std::move(config), std::move(varmap), device, std::move(*optimizer));
}

std::expected<void, TrainError> Trainer::report_progress(TrainProgress event) const {
  if (!progress) return {};
  // Whatever the sink's failure was, the run ends as cancelled.
  if (auto sent = progress->on_progress(std::move(event)); !sent) {
    return std::unexpected(TrainError::cancelled());
  }
  return {};
}

}  // namespace vornek::train
