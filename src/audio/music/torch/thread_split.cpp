// Compiled with OpenMP (CMakeLists.txt): at::parallel_for is a template that runs its body on
// the calling thread alone unless its includer is, whatever libtorch itself was built with.
#include "audio/music/torch/thread_split.hpp"

#include <ATen/Parallel.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/softmax.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tensor/torch/attention_core.hpp"
#include "tensor/torch/split_linear.hpp"

namespace vornek::audio::music::torch_side {

namespace {

// Past this many rows (or queries) BLAS's own blocking reuses each value it reads often enough.
constexpr std::int64_t k_split_max_rows = 16;
// Keys held (values alike) below which one thread reads them sooner than the threads start: a
// clip's first steps, the text, the tests' tiny widths.
constexpr std::int64_t k_split_min_held = 1 << 16;

}  // namespace

at::Tensor project_split(const at::Tensor& x, const at::Tensor& weight) {
  const at::Tensor rows = x.reshape({-1, weight.size(1)});
  if (rows.size(0) > k_split_max_rows) return at::linear(x, weight);
  std::vector<std::int64_t> shape = x.sizes().vec();
  shape.back() = weight.size(0);
  return tensor::torch_side::split_linear(rows, weight).reshape(shape);
}

at::Tensor attend_split(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values,
                        const at::Tensor& mask) {
  const std::int64_t batch = q.size(0);
  const std::int64_t heads = q.size(1);
  const int threads = at::get_num_threads();
  if (q.size(2) > k_split_max_rows || threads < 2 || batch * heads < 2 ||
      keys.numel() < k_split_min_held) {
    return tensor::torch_side::attend_unscaled(q, keys, values, mask);
  }
  // Batch and heads as one axis: views of the cache's storage, whose positions axis is the only
  // one narrowed.
  const std::int64_t pairs = batch * heads;
  const at::Tensor q_pairs = q.reshape({pairs, q.size(2), q.size(3)});
  const at::Tensor k_pairs = keys.reshape({pairs, keys.size(2), keys.size(3)});
  const at::Tensor v_pairs = values.reshape({pairs, values.size(2), values.size(3)});
  const at::Tensor mask_pairs =
      mask.defined()
          ? mask.expand({batch, heads, q.size(2), keys.size(2)}).reshape({pairs, q.size(2), -1})
          : mask;
  at::Tensor out = at::empty({pairs, q.size(2), values.size(3)}, q.options());
  const bool inference = c10::InferenceMode::is_enabled();
  const std::int64_t slice = (pairs + threads - 1) / threads;
  at::parallel_for(0, pairs, slice, [&](std::int64_t begin, std::int64_t end) {
    c10::InferenceMode mode(inference);
    const std::int64_t n = end - begin;
    at::Tensor scores =
        at::bmm(q_pairs.narrow(0, begin, n), k_pairs.narrow(0, begin, n).transpose(1, 2));
    if (mask_pairs.defined()) scores = scores + mask_pairs.narrow(0, begin, n);
    at::Tensor part = out.narrow(0, begin, n);
    at::bmm_out(part, at::softmax(scores, -1), v_pairs.narrow(0, begin, n));
  });
  return out.reshape({batch, heads, q.size(2), values.size(3)});
}

}  // namespace vornek::audio::music::torch_side
