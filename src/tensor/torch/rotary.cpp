/*
 * Turns a decoder shape into one frequency per pair of head dimensions, multiplies those by a run
 * of positions into cosine and sine tables, and rotates heads by them in place. Row r of the
 * tables belongs to row r of the heads, and the rotation steps through both by raw pointer, so the
 * tables must be contiguous f32 with head_dim / 2 columns.
 */
#include "tensor/torch/rotary.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace vornek::tensor::torch_side {

at::Tensor inverse_frequencies(const DecoderShape& s) {
  const std::int64_t half = s.head_dim / 2;
  std::vector<float> freqs(static_cast<std::size_t>(half));
  for (std::int64_t i = 0; i < half; ++i) {
    // For head_dim 8 and theta 10000 the exponents 0, 0.25, 0.5 and 0.75 give 1, 0.1, 0.01 and
    // 0.001.
    double f = 1.0 / std::pow(s.rope_theta, static_cast<double>(2 * i) / s.head_dim);
    if (s.rope_scaling) {
      const RotaryScaling& r = *s.rope_scaling;
      const double low_wavelen = r.original_max_position_embeddings / r.low_freq_factor;
      const double high_wavelen = r.original_max_position_embeddings / r.high_freq_factor;
      const double wavelen = 2 * std::numbers::pi / f;
      // With factor 8, low 1, high 4 and 8192 original positions, wavelengths above 8192 have
      // their frequency divided by 8 and those below 2048 keep it.
      if (wavelen > low_wavelen) {
        f /= r.factor;
      } else if (wavelen >= high_wavelen) {
        const double smooth = (r.original_max_position_embeddings / wavelen - r.low_freq_factor) /
                              (r.high_freq_factor - r.low_freq_factor);
        // The blend meets both neighbours at its ends: smooth is 0 at the low bound (f / factor)
        // and 1 at the high bound (f). In the example above, wavelength 4096 gives smooth 1/3 and
        // about 0.417 f.
        f = (1 - smooth) * f / r.factor + smooth * f;
      }
    }
    freqs[static_cast<std::size_t>(i)] = static_cast<float>(f);
  }
  return at::tensor(freqs);
}

RotaryAngles rotary_angles(const at::Tensor& inverse_frequencies, std::int64_t position,
                           std::int64_t t) {
  const at::Tensor positions = at::arange(position, position + t, at::kFloat);
  const at::Tensor angles = at::outer(positions, inverse_frequencies);
  return {angles.cos(), angles.sin()};
}

namespace {

// One head: (a, b) → (a cos − b sin, a sin + b cos) for each pair, the pairs being dimensions
// i and i + half (HalfSplit) or 2i and 2i + 1 (Interleaved).
void rotate_head(float* x, const float* cos, const float* sin, std::int64_t half,
                 RotaryLayout layout) {
  const std::int64_t second = layout == RotaryLayout::HalfSplit ? half : 1;
  const std::int64_t stride = layout == RotaryLayout::HalfSplit ? 1 : 2;
  for (std::int64_t i = 0; i < half; ++i) {
    float* p = x + i * stride;
    // Both values are read before either is written, since the second result still needs the old
    // `a`.
    const float a = p[0];
    const float b = p[second];
    p[0] = a * cos[i] - b * sin[i];
    p[second] = a * sin[i] + b * cos[i];
  }
}

void rotate_f32(const at::Tensor& heads, const RotaryAngles& angles, std::int64_t head_dim,
                RotaryLayout layout) {
  const std::int64_t half = head_dim / 2;
  const std::int64_t count = heads.size(1) / head_dim;
  float* rows = heads.data_ptr<float>();
  const float* cos = angles.cos.data_ptr<float>();
  const float* sin = angles.sin.data_ptr<float>();
  for (std::int64_t r = 0; r < heads.size(0); ++r) {
    // Rows of `heads` may lie further apart than their width, as in a view of a wider tensor, so
    // the step is the tensor's own stride.
    float* row = rows + r * heads.stride(0);
    for (std::int64_t h = 0; h < count; ++h) {
      rotate_head(row + h * head_dim, cos + r * half, sin + r * half, half, layout);
    }
  }
}

}  // namespace

void rotate_heads(const at::Tensor& heads, const RotaryAngles& angles, std::int64_t head_dim,
                  RotaryLayout layout) {
  if (heads.scalar_type() == at::kFloat && heads.stride(1) == 1) {
    rotate_f32(heads, angles, head_dim, layout);
    return;
  }
  // The rotation now lands in a working copy, so `heads` changes only through the copy_ below,
  // which also converts back to its type.
  const at::Tensor f = heads.to(at::kFloat).contiguous();
  rotate_f32(f, angles, head_dim, layout);
  heads.copy_(f);
}

}  // namespace vornek::tensor::torch_side
