#include "llm/diffusion/diffusion_options.hpp"

namespace vornek::llm::diffusion {

std::string DiffusionError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions:
      return "diffusion-rs invalid options: " + detail_;
    case Kind::ModelLoad:
      return "diffusion-rs model load failed: " + detail_;
    case Kind::Generation:
      return "diffusion-rs generation failed: " + detail_;
    case Kind::RuntimeNotLinked:
      return "diffusion-rs runtime is not linked -- rebuild vornek-image-diffusion with the "
             "`engine` feature (or a forwarding feature such as `cuda` / `metal`) to enable "
             "image generation";
  }
  return detail_;
}

std::expected<void, DiffusionError> validate(const DiffusionOptions& options) {
  auto refuse = [](const char* detail) {
    return std::unexpected(DiffusionError::invalid_options(detail));
  };
  if (options.device && options.device->empty())
    return refuse("device must not be empty when specified");
  if (options.model_id && options.model_id->empty())
    return refuse("model_id must not be empty when specified");
  if (options.width == 0u) return refuse("width must be greater than zero");
  if (options.height == 0u) return refuse("height must be greater than zero");
  if (options.num_inference_steps == 0u)
    return refuse("num_inference_steps must be greater than zero");
  if (options.guidance_scale && *options.guidance_scale <= 0.0f)
    return refuse("guidance_scale must be positive");
  return {};
}

}  // namespace vornek::llm::diffusion
