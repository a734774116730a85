/*
 * Works in f32 whatever the type of `x`: the input is converted once, each row is normalised
 * through raw pointers, and the result is converted back at the end.
 */
#include "tensor/torch/rms_norm.hpp"

#include <cmath>

namespace vornek::tensor::torch_side {

at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  // Rows are found at `r * width`, which needs contiguous data; a contiguous f32 input passes
  // through uncopied.
  const at::Tensor f = x.to(at::kFloat).contiguous();
  at::Tensor out = at::empty_like(f);
  const std::int64_t width = f.size(-1);
  const std::int64_t rows = f.numel() / width;
  const float* in = f.data_ptr<float>();
  const float* w = weight.data_ptr<float>();
  float* o = out.data_ptr<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = in + r * width;
    // Four partial sums let the compiler keep the loop in vector registers without reordering
    // what it may not reorder.
    float sums[4] = {0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 4 <= width; i += 4) {
      for (int j = 0; j < 4; ++j) sums[j] += row[i + j] * row[i + j];
    }
    float sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    for (; i < width; ++i) sum += row[i] * row[i];
    // With eps inside the root, an all-zero row at eps 1e-6 stays zero instead of becoming NaN.
    const float scale =
        1.0f / std::sqrt(sum / static_cast<float>(width) + static_cast<float>(eps));
    float* dst = o + r * width;
    for (std::int64_t c = 0; c < width; ++c) dst[c] = (row[c] * scale) * w[c];
  }
  return x.scalar_type() == at::kFloat ? out : out.to(x.scalar_type());
}

}  // namespace vornek::tensor::torch_side
