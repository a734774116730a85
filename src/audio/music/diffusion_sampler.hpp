#pragma once
// The diffusion samplers: from seeded Gaussian noise down a decreasing list of noise levels σ to
// the latents the autoencoder decodes, asking a denoise callback for the model's output at each
// level. The fixed-sigma sampler steps through an explicit list with a first-order update; the
// Karras sampler computes its levels from a step count and a range and corrects each step after
// the first with the change of the estimate since the previous one.
//
// A sample is a flat list of 32-bit floats (the row-major elements of the caller's shape): the
// update is the same arithmetic for every element, so the samplers need no tensor library, and
// the callback alone turns values into the model's tensors on its device.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "tensor/error.hpp"

namespace vornek::audio::music {

//! One step's noise level and the time value t = σ / (σ + 1) the model is given for it.
struct DiffusionTimestep {
  float t = 0;
  float sigma = 0;
  bool operator==(const DiffusionTimestep&) const = default;
};

//! The model's output for the current sample `x` at time `t`: as many values as `x` holds.
using DenoiseFn = std::function<std::expected<std::vector<float>, tensor::TensorError>(
    std::span<const float> x, float t)>;

//! Immutable; shared by reference counting between the pipeline and its generation tasks.
class DiffusionSampler {
 public:
  virtual ~DiffusionSampler() = default;

  //! How many times `sample` calls `denoise`.
  virtual std::size_t num_steps() const noexcept = 0;
  //! The steps' (t, σ) in the order they run; the final σ = 0 no step starts from is not listed.
  virtual std::vector<DiffusionTimestep> timesteps() const = 0;
  //! The final sample of `shape` from the noise of `seed`, after one `denoise` call per step in
  //! order of decreasing σ. The first error (of `denoise`, or an output of the wrong size) ends
  //! sampling at once and is returned unchanged.
  virtual std::expected<std::vector<float>, tensor::TensorError> sample(
      std::span<const std::size_t> shape, std::uint64_t seed, const DenoiseFn& denoise) const = 0;
};

//! Steps through `sigmas` in their order; the noise is scaled by the first.
class FixedSigmaSampler final : public DiffusionSampler {
 public:
  //! Refuses an empty list ("sampler needs at least one sigma"): the noise has no scale.
  static std::expected<std::shared_ptr<const FixedSigmaSampler>, tensor::TensorError> create(
      std::vector<float> sigmas);

  std::size_t num_steps() const noexcept override { return sigmas_.size(); }
  std::vector<DiffusionTimestep> timesteps() const override;
  std::expected<std::vector<float>, tensor::TensorError> sample(
      std::span<const std::size_t> shape, std::uint64_t seed,
      const DenoiseFn& denoise) const override;

 private:
  explicit FixedSigmaSampler(std::vector<float> sigmas) : sigmas_(std::move(sigmas)) {}
  std::vector<float> sigmas_;
};

//! `steps` levels from `sigma_max` down to `sigma_min`, evenly spaced in σ^(1/7); the noise is
//! scaled by `sigma_max`.
class KarrasSampler final : public DiffusionSampler {
 public:
  //! Refuses fewer than 2 steps ("Karras sampler needs at least 2 steps"): the spacing divides
  //! by steps − 1.
  static std::expected<std::shared_ptr<const KarrasSampler>, tensor::TensorError> create(
      std::size_t steps, float sigma_min, float sigma_max);

  std::size_t num_steps() const noexcept override { return sigmas_.size(); }
  std::vector<DiffusionTimestep> timesteps() const override;
  std::expected<std::vector<float>, tensor::TensorError> sample(
      std::span<const std::size_t> shape, std::uint64_t seed,
      const DenoiseFn& denoise) const override;

 private:
  KarrasSampler(std::vector<float> sigmas, float sigma_max)
      : sigmas_(std::move(sigmas)), sigma_max_(sigma_max) {}
  //! The schedule, computed once at construction.
  std::vector<float> sigmas_;
  float sigma_max_;
};

//! The noise levels of the `small` Stable Audio variant (0.819 and 0.328 as trained, not the
//! geometric 0.8192 and 0.32768).
inline constexpr float k_stable_audio_small_sigmas[] = {80.0f,  32.0f,  12.8f,  5.12f,
                                                        2.048f, 0.819f, 0.328f, 0.03f};
//! The Karras schedule of the `open1_0` variant.
inline constexpr std::size_t k_stable_audio_open_steps = 100;
inline constexpr float k_stable_audio_open_sigma_min = 0.002f;
inline constexpr float k_stable_audio_open_sigma_max = 80.0f;

}  // namespace vornek::audio::music
