#include "audio/music/diffusion_sampler.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "audio/music/diffusion_noise.hpp"

namespace vornek::audio::music {

using tensor::TensorError;

namespace {

std::vector<DiffusionTimestep> sampler_timesteps_of(const std::vector<float>& sigmas) {
  std::vector<DiffusionTimestep> steps;
  steps.reserve(sigmas.size());
  for (float sigma : sigmas) steps.push_back({sigma / (sigma + 1.0f), sigma});
  return steps;
}

//! The estimate of one step from σ to `sigma_next`: the model's output at x turned into the
//! direction d, with x moved along it. Returns d; `x` becomes the new sample.
std::expected<std::vector<float>, TensorError> sampler_first_order_step(std::vector<float>& x,
                                                                        float sigma,
                                                                        float sigma_next,
                                                                        const DenoiseFn& denoise) {
  const float t = sigma / (sigma + 1.0f);
  auto output = denoise(x, t);
  if (!output) return std::unexpected(std::move(output.error()));
  // The arithmetic below walks both lists by index: an output of another size would read past
  // one of them.
  if (output->size() != x.size()) {
    return std::unexpected(TensorError::shape(
        fmt::format("denoise gave {} values for a sample of {} values", output->size(), x.size())));
  }
  const float q = std::sqrt(sigma * sigma + 1.0f);
  const float x_scale = 1.0f / q;
  const float output_scale = sigma / q;
  const float ratio = sigma > 0 ? sigma_next / sigma : 0.0f;
  const float step = sigma_next - sigma;
  std::vector<float>& d = *output;
  for (std::size_t i = 0; i < x.size(); ++i) {
    d[i] = x[i] * x_scale - d[i] * output_scale;
    x[i] = x[i] * ratio - d[i] * step;
  }
  return std::move(*output);
}

//! Levels closer than this count as one: the correction would divide by their difference.
constexpr float k_sampler_same_sigma = 0x1p-23f;

//! Runs the schedule `sigmas` (then 0) from noise scaled by `noise_scale`; with `correct`, each
//! step after the first also adds the second-order term built from the previous estimate.
std::expected<std::vector<float>, TensorError> sampler_run(const std::vector<float>& sigmas,
                                                           float noise_scale, bool correct,
                                                           std::span<const std::size_t> shape,
                                                           std::uint64_t seed,
                                                           const DenoiseFn& denoise) {
  const std::size_t count =
      std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
  std::vector<float> x = gaussian_noise(count, seed, noise_scale);
  std::vector<float> d_prev;
  float sigma_prev = 0;
  for (std::size_t i = 0; i < sigmas.size(); ++i) {
    const float sigma = sigmas[i];
    const float sigma_next = i + 1 < sigmas.size() ? sigmas[i + 1] : 0.0f;
    auto d = sampler_first_order_step(x, sigma, sigma_next, denoise);
    if (!d) return std::unexpected(std::move(d.error()));
    if (correct && i > 0 && std::fabs(sigma - sigma_prev) > k_sampler_same_sigma) {
      const double c =
          -0.5 * static_cast<double>(sigma_next - sigma) / static_cast<double>(sigma - sigma_prev);
      // Applied to every element as a 32-bit scalar, like the step's own factors.
      const float factor = static_cast<float>(c);
      for (std::size_t k = 0; k < x.size(); ++k) x[k] += ((*d)[k] - d_prev[k]) * factor;
    }
    d_prev = std::move(*d);
    sigma_prev = sigma;
  }
  return x;
}

}  // namespace

std::expected<std::shared_ptr<const FixedSigmaSampler>, TensorError> FixedSigmaSampler::create(
    std::vector<float> sigmas) {
  if (sigmas.empty())
    return std::unexpected(TensorError::shape("sampler needs at least one sigma"));
  return std::shared_ptr<const FixedSigmaSampler>(new FixedSigmaSampler(std::move(sigmas)));
}

std::vector<DiffusionTimestep> FixedSigmaSampler::timesteps() const {
  return sampler_timesteps_of(sigmas_);
}

std::expected<std::vector<float>, TensorError> FixedSigmaSampler::sample(
    std::span<const std::size_t> shape, std::uint64_t seed, const DenoiseFn& denoise) const {
  return sampler_run(sigmas_, sigmas_.front(), false, shape, seed, denoise);
}

std::expected<std::shared_ptr<const KarrasSampler>, TensorError> KarrasSampler::create(
    std::size_t steps, float sigma_min, float sigma_max) {
  if (steps < 2)
    return std::unexpected(TensorError::shape("Karras sampler needs at least 2 steps"));
  // Evenly spaced in σ^(1/7), in double precision, each level rounded to 32 bits at the end.
  const double a = std::pow(static_cast<double>(sigma_max), 1.0 / 7.0);
  const double b = std::pow(static_cast<double>(sigma_min), 1.0 / 7.0);
  std::vector<float> sigmas(steps);
  for (std::size_t i = 0; i < steps; ++i) {
    const double along = static_cast<double>(i) / static_cast<double>(steps - 1);
    sigmas[i] = static_cast<float>(std::pow(a + along * (b - a), 7.0));
  }
  return std::shared_ptr<const KarrasSampler>(new KarrasSampler(std::move(sigmas), sigma_max));
}

std::vector<DiffusionTimestep> KarrasSampler::timesteps() const {
  return sampler_timesteps_of(sigmas_);
}

std::expected<std::vector<float>, TensorError> KarrasSampler::sample(
    std::span<const std::size_t> shape, std::uint64_t seed, const DenoiseFn& denoise) const {
  return sampler_run(sigmas_, sigma_max_, true, shape, seed, denoise);
}

}  // namespace vornek::audio::music
