#include "audio/vc/torch/harmonic_source.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/vc/generator_config.hpp"

namespace vornek::audio::vc::torch_side {

namespace {

constexpr float kVoicedAboveHz = 10.0f;
constexpr float kSineAmplitude = 0.1f;
constexpr float kVoicedNoise = 0.1f / 3;
constexpr float kUnvoicedNoise = 0.003f;

// (B, T) → (B, T · upsample): each frame's value held for its samples.
at::Tensor per_sample(const at::Tensor& f0, std::int64_t upsample) {
  TORCH_CHECK(f0.dim() == 2, "pitch track must have rank 2, got shape ", f0.sizes());
  const std::int64_t batch = f0.size(0);
  const std::int64_t frames = f0.size(1);
  return f0.to(at::kFloat)
      .unsqueeze(-1)
      .expand({batch, frames, upsample})
      .reshape({batch, frames * upsample})
      .contiguous();
}

// The fundamental's phase in cycles, wrapped to [0, 1) at every step: a float running sum
// rounds every increment to the sum's growing step (a 220 Hz track is audibly off pitch after
// ten seconds), and the sines only need the fraction.
at::Tensor fundamental_phase(const at::Tensor& f, std::uint32_t sample_rate) {
  const double rate = std::max<std::uint32_t>(sample_rate, 1);
  at::Tensor phase = at::empty({f.size(0), 1, f.size(1)}, f.options().dtype(at::kDouble));
  const float* hz = f.data_ptr<float>();
  double* out = phase.data_ptr<double>();
  const std::int64_t length = f.size(1);
  for (std::int64_t b = 0; b < f.size(0); ++b) {
    double cycles = 0;
    for (std::int64_t t = b * length; t < (b + 1) * length; ++t) {
      cycles += hz[t] / rate;
      cycles -= std::floor(cycles);
      out[t] = cycles;
    }
  }
  return phase;
}

at::Tensor voiced(const at::Tensor& f) {
  return (f > kVoicedAboveHz).to(at::kFloat).unsqueeze(1);
}

at::Tensor sines_of(const at::Tensor& f, std::uint32_t sample_rate, const at::Tensor& uv) {
  const at::Tensor phase = fundamental_phase(f, sample_rate);
  const auto channels = static_cast<std::int64_t>(kHarmonicSourceChannels);
  at::Tensor sines = at::empty({f.size(0), channels, f.size(1)}, f.options());
  // One harmonic at a time: the double products of all nine at once would take 72 bytes a
  // sample. h · φ wraps exactly like h times the unwrapped phase.
  for (std::int64_t h = 1; h <= channels; ++h) {
    sines.select(1, h - 1).copy_(at::frac(phase.select(1, 0) * static_cast<double>(h)));
  }
  sines.mul_(2 * std::numbers::pi).sin_().mul_(uv * kSineAmplitude);
  return sines;
}

}  // namespace

at::Tensor harmonic_sines(const at::Tensor& f0, std::int64_t upsample, std::uint32_t sample_rate) {
  const at::Tensor f = per_sample(f0, upsample);
  return sines_of(f, sample_rate, voiced(f));
}

at::Tensor harmonic_source(const at::Tensor& f0, std::int64_t upsample, std::uint32_t sample_rate) {
  const at::Tensor f = per_sample(f0, upsample);
  const at::Tensor uv = voiced(f);
  const at::Tensor amplitude = uv * (kVoicedNoise - kUnvoicedNoise) + kUnvoicedNoise;
  at::Tensor source = at::randn(
      {f.size(0), static_cast<std::int64_t>(kHarmonicSourceChannels), f.size(1)}, f.options());
  // In place: a long track's nine channels are tens of megabytes each time.
  return source.mul_(amplitude).add_(sines_of(f, sample_rate, uv));
}

}  // namespace vornek::audio::vc::torch_side
