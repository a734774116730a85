// Compiled with OpenMP (CMakeLists.txt): at::parallel_for is a template that runs its body on
// the calling thread alone unless its includer is, whatever libtorch itself was built with.
#include "audio/music/torch/split_projection.hpp"

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/mm.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vornek::audio::music::torch_side {

namespace {

// Past this many rows BLAS's own blocking reuses each weight it reads often enough.
constexpr std::int64_t k_split_max_rows = 16;
// Output rows per slice at least: a slice of fewer would cost more in the call than it saves.
constexpr std::int64_t k_split_min_slice = 64;

}  // namespace

at::Tensor project_split(const at::Tensor& x, const at::Tensor& weight) {
  const std::int64_t in = weight.size(1);
  const std::int64_t out = weight.size(0);
  const int threads = at::get_num_threads();
  const at::Tensor rows = x.reshape({-1, in});
  if (rows.size(0) > k_split_max_rows || threads < 2 || out < 2 * k_split_min_slice) {
    return at::linear(x, weight);
  }
  // Transposed, so that each slice's products are whole rows of the result: [out, rows].
  at::Tensor columns = at::empty({out, rows.size(0)}, rows.options());
  const at::Tensor inputs = rows.t();
  // The mode is the calling thread's; torch's workers start without it, and an inference
  // tensor may only be written under it.
  const bool inference = c10::InferenceMode::is_enabled();
  const std::int64_t slice = std::max(k_split_min_slice, (out + threads - 1) / threads);
  at::parallel_for(0, out, slice, [&](std::int64_t begin, std::int64_t end) {
    c10::InferenceMode mode(inference);
    at::Tensor part = columns.narrow(0, begin, end - begin);
    at::mm_out(part, weight.narrow(0, begin, end - begin), inputs);
  });
  std::vector<std::int64_t> shape = x.sizes().vec();
  shape.back() = out;
  return columns.t().reshape(shape);
}

}  // namespace vornek::audio::music::torch_side
