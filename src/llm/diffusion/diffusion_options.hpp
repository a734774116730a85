#pragma once
// The settings of the local image-diffusion back-end, checked and kept. Its runtime is not part
// of this build, so nothing generates an image: the options are only validated and read back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vornek::llm::diffusion {

//! The sampling schedulers the options accept.
enum class DiffusionScheduler : std::uint8_t { Euler, EulerA, Dpm, Ddim };

struct DiffusionOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  // Absent values stay absent; the defaults below apply when they are read.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_inference_steps;
  std::optional<float> guidance_scale;
  DiffusionScheduler scheduler = DiffusionScheduler::EulerA;
  std::optional<std::string> cache_dir;

  static constexpr std::uint32_t kDefaultSize = 512;
  static constexpr std::uint32_t kDefaultSteps = 20;
  static constexpr float kDefaultGuidanceScale = 7.5f;
};

class DiffusionError {
 public:
  //! Only InvalidOptions arises: no operation of this build loads a model or generates.
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoad, Generation, RuntimeNotLinked };

  static DiffusionError invalid_options(std::string detail) {
    return {Kind::InvalidOptions, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  //! The display text: the kind's message with the detail in place.
  std::string message() const;

 private:
  DiffusionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

//! The first failing check, in order: an empty device, an empty model id, a zero width, height
//! or step count, a guidance scale that is not positive (NaN passes: it is not <= 0).
std::expected<void, DiffusionError> validate(const DiffusionOptions& options);

}  // namespace vornek::llm::diffusion
