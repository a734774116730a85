#include "tensor/torch/split_linear.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>

namespace vornek::tensor::torch_side {

namespace {

// A part of fewer multiply-adds is too little to pay for handing it to another thread (64 Ki is
// 256 KiB of f32 weights at one row). The tiny models' products (hidden 64: 22 Ki at most) then
// stay on the calling thread, a hidden 512's (256 Ki and more) take every thread; 16 Ki and
// 256 Ki did no better in bench/tensor_llm.js, the latter leaving the 512 × 512 products whole.
constexpr std::int64_t k_part_work = 64 * 1024;
// Parts start at multiples of 16 weight rows: whole 64-byte lines of a row of the output, so
// that no two threads write one line.
constexpr std::int64_t k_part_rows = 16;

at::Tensor in_type_of(const at::Tensor& t, const at::Tensor& x) {
  return t.defined() && t.scalar_type() != x.scalar_type() ? t.to(x.scalar_type()) : t;
}

void product_part(at::Tensor out, const at::Tensor& x, const at::Tensor& weight,
                  const at::Tensor& bias, bool accumulate) {
  const at::Tensor w = in_type_of(weight, x);
  const at::Tensor b = in_type_of(bias, x);
  if (x.size(0) == 1) {
    // One row is a matrix-vector product, which reads each weight once; as a GEMM, OpenBLAS
    // first packs the whole weight block into a buffer of its own (most of the time of a decode
    // step, in the profile), then reads it again.
    at::Tensor o = out.select(0, 0);
    const at::Tensor v = x.select(0, 0);
    if (accumulate) {
      o.addmv_(w, v);
    } else if (b.defined()) {
      at::addmv_out(o, b, w, v);
    } else {
      at::mv_out(o, w, v);
    }
    return;
  }
  // `out` is a block of columns: its rows keep their stride, which the BLAS takes as its
  // leading dimension, so the product lands in place.
  if (accumulate) {
    out.addmm_(x, w.t());
  } else if (b.defined()) {
    at::addmm_out(out, b, x, w.t());
  } else {
    at::mm_out(out, x, w.t());
  }
}

}  // namespace

void linear_into(const at::Tensor& out, const at::Tensor& x, const at::Tensor& weight,
                 const at::Tensor& bias, bool accumulate) {
  const std::int64_t n = weight.size(0);
  const std::int64_t work = x.size(0) * weight.numel();
  const std::int64_t parts =
      std::clamp<std::int64_t>(work / k_part_work, 1, at::get_num_threads());
  const std::int64_t rows = (n + parts - 1) / parts;
  const std::int64_t step = (rows + k_part_rows - 1) / k_part_rows * k_part_rows;
  const std::int64_t count = (n + step - 1) / step;
  // The inference mode is the calling thread's; torch's workers start without it, and an
  // inference tensor may only be written under it.
  const bool inference = c10::InferenceMode::is_enabled();
  at::parallel_for(0, count, 1, [&](std::int64_t begin, std::int64_t end) {
    c10::InferenceMode mode(inference);
    for (std::int64_t part = begin; part < end; ++part) {
      const std::int64_t first = part * step;
      const std::int64_t width = std::min(step, n - first);
      product_part(out.narrow(1, first, width), x, weight.narrow(0, first, width),
                   bias.defined() ? bias.narrow(0, first, width) : bias, accumulate);
    }
  });
}

at::Tensor split_linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  at::Tensor out = at::empty({x.size(0), weight.size(0)}, x.options());
  linear_into(out, x, weight, bias, false);
  return out;
}

}  // namespace vornek::tensor::torch_side
