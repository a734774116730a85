#pragma once
// What the decoder and the encoder share inside the libtorch library: weights fetched into
// tensors with their shapes checked and their low-rank deltas merged, the activations, and the
// translation of torch's exceptions into the failing step's text.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/torch_api.hpp"

namespace vornek::tensor::torch_side {

//! The weight `name` in `dtype`, of exactly `shape`; its deltas are merged in f32 before the
//! conversion, so that a 16-bit model rounds the merged weight once.
std::expected<at::Tensor, TensorError> fetch_weight(const WeightFetch& fetch,
                                                    const std::string& name,
                                                    std::vector<std::int64_t> shape,
                                                    at::ScalarType dtype);

at::ScalarType scalar_type_of(TorchDtype dtype);

//! The torch type of a file's floating-point element type; none for the others.
std::optional<at::ScalarType> scalar_type_of_file(Dtype dtype);

//! "[a, b, c]", as the shape texts of the libtorch library's errors write a shape.
std::string shape_text(at::IntArrayRef shape);

//! A copy of `host` as an f32 tensor of its shape. Failure: a negative dimension, or a value
//! count other than the shape's, naming `what`.
std::expected<at::Tensor, TensorError> tensor_of_host(const HostTensor& host,
                                                      const std::string& what);
//! The same for indices, as a 64-bit integer tensor.
std::expected<at::Tensor, TensorError> tensor_of_host(const HostIndices& host,
                                                      const std::string& what);

//! The weight of a weight-normalised layer, in f32: direction · gain / ‖direction‖, one norm
//! for each index of dimension `kept`, taken over all the other dimensions.
at::Tensor weight_norm(const at::Tensor& gain, const at::Tensor& direction, std::int64_t kept);

//! A contiguous f32 copy of `t` with its shape.
HostTensor host_of_tensor(const at::Tensor& t);

//! `x` · `weight`ᵀ (+ `bias`) in the type of `x`, the weights converted when theirs differs:
//! f16 weights are computed with in f32, as the CPU kernels have no half-precision matrix
//! product nor activations.
at::Tensor project(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias = {});

at::Tensor activate(const at::Tensor& x, TorchActivation activation, double parameter);

//! torch's message without its C++ backtrace.
std::string torch_text(const c10::Error& e);

//! What `body` returns (a `T`, or an expected one), with an exception torch or the standard
//! library throws on the way turned into the library error of its text.
template <class T, class Body>
std::expected<T, TensorError> torch_guarded(Body&& body) {
  try {
    return body();
  } catch (const c10::Error& e) {
    return std::unexpected(TensorError::library(torch_text(e)));
  } catch (const std::exception& e) {
    return std::unexpected(TensorError::library(e.what()));
  }
}

}  // namespace vornek::tensor::torch_side
