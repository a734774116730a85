// Weights into tensors, activations and torch's texts, shared by the decoder and the encoder.

#include "tensor/torch/model_parts.hpp"

#include <fmt/ranges.h>

#include <cstring>
#include <vector>

namespace vornek::tensor::torch_side {

// F32, like a value outside the enumerators, ends at the common return.
at::ScalarType scalar_type_of(TorchDtype dtype) {
  switch (dtype) {
    case TorchDtype::F16:
      return at::kHalf;
    case TorchDtype::BF16:
      return at::kBFloat16;
    case TorchDtype::F32:
      break;
  }
  return at::kFloat;
}

std::string torch_text(const c10::Error& e) {
  return e.what_without_backtrace();
}

// Unlike `scalar_type_of`, it has no fallback: a type not listed gives nothing, leaving the
// decision to the caller.
std::optional<at::ScalarType> scalar_type_of_file(Dtype dtype) {
  switch (dtype) {
    case Dtype::F32:
      return at::kFloat;
    case Dtype::F16:
      return at::kHalf;
    case Dtype::BF16:
      return at::kBFloat16;
    case Dtype::F64:
      return at::kDouble;
    default:
      return std::nullopt;
  }
}

std::string shape_text(at::IntArrayRef shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

namespace {

// The element count of `shape`, or -1 for a negative or overflowing dimension.
std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  // Starting from 1 gives an empty shape one element, as a scalar has; a zero dimension gives 0.
  std::int64_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(count, d, &count)) return -1;
  }
  return count;
}

// Serves both host types, which share the field names `shape` and `values`. A bad shape counts as
// −1, which no value count equals, so one comparison refuses it as well.
template <class Host>
std::expected<void, TensorError> check_host_values(const Host& host, const std::string& what) {
  if (element_count(host.shape) != static_cast<std::int64_t>(host.values.size())) {
    return std::unexpected(TensorError::shape(fmt::format(
        "{} has shape [{}] but {} values", what, fmt::join(host.shape, ", "), host.values.size())));
  }
  return {};
}

}  // namespace

std::expected<at::Tensor, TensorError> tensor_of_host(const HostTensor& host,
                                                      const std::string& what) {
  if (auto checked = check_host_values(host, what); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The storage starts uninitialised; the count checked above guarantees that the copy fills all
  // of it. An empty source is skipped, as `memcpy` must not be given a null pointer even for zero
  // bytes.
  at::Tensor t = at::empty(host.shape, at::kFloat);
  if (!host.values.empty()) std::memcpy(t.data_ptr<float>(), host.values.data(), t.nbytes());
  return t;
}

std::expected<at::Tensor, TensorError> tensor_of_host(const HostIndices& host,
                                                      const std::string& what) {
  if (auto checked = check_host_values(host, what); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // `at::tensor` copies the values into one dimension, and the reshape cannot fail on the count
  // because it was checked.
  return at::tensor(host.values, at::kLong).reshape(host.shape);
}

// For a kept row [3, 4] with gain 10 the norm is 5 and the result [6, 8]. `kept` must be a
// non-negative index: it is compared with d as it is, so −1 would match no dimension and give one
// norm for the whole tensor.
at::Tensor weight_norm(const at::Tensor& gain, const at::Tensor& direction, std::int64_t kept) {
  const at::Tensor v = direction.to(at::kFloat);
  std::vector<std::int64_t> others;
  for (std::int64_t d = 0; d < v.dim(); ++d) {
    if (d != kept) others.push_back(d);
  }
  // The summed dimensions stay with size 1, so the norm broadcasts against `direction`; `gain` has
  // to broadcast against it likewise.
  const at::Tensor norm = v.pow(2).sum(others, /*keepdim=*/true).sqrt();
  return (v * (gain.to(at::kFloat) / norm)).contiguous();
}

HostTensor host_of_tensor(const at::Tensor& t) {
  const at::Tensor flat = t.to(at::kFloat).contiguous();
  const float* p = flat.data_ptr<float>();
  return HostTensor{{flat.sizes().begin(), flat.sizes().end()}, {p, p + flat.numel()}};
}

// Checks the fetched shape, copies the values to f32, adds each delta in turn and converts at the
// end. The first failure ends it.
std::expected<at::Tensor, TensorError> fetch_weight(const WeightFetch& fetch,
                                                    const std::string& name,
                                                    std::vector<std::int64_t> shape,
                                                    at::ScalarType dtype) {
  auto fetched = fetch(name);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (fetched->tensor.shape != shape) {
    return std::unexpected(TensorError::shape(
        fmt::format("weight '{}' has shape [{}], the model needs [{}]", name,
                    fmt::join(fetched->tensor.shape, ", "), fmt::join(shape, ", "))));
  }
  auto weight = tensor_of_host(fetched->tensor, fmt::format("weight '{}'", name));
  if (!weight) return weight;
  fetched->tensor.values = {};
  for (LowRankDelta& delta : fetched->deltas) {
    auto a = tensor_of_host(delta.a, fmt::format("the delta factor A of '{}'", name));
    if (!a) return a;
    auto b = tensor_of_host(delta.b, fmt::format("the delta factor B of '{}'", name));
    if (!b) return b;
    // For a [4, 6] weight with deltas of rank 2, B is [4, 2] and A is [2, 6]. The dimension counts
    // are tested first, because asking a one-dimensional tensor for its second size throws.
    if (b->dim() != 2 || a->dim() != 2 || b->size(0) != shape.at(0) || a->size(1) != shape.at(1) ||
        b->size(1) != a->size(0)) {
      return std::unexpected(TensorError::shape(
          fmt::format("the delta of '{}' is [{}, {}] · [{}, {}], not [{}]", name, b->size(0),
                      b->size(1), a->size(0), a->size(1), fmt::join(shape, ", "))));
    }
    // Adds scaling · (B · A) to the weight in place, so several deltas accumulate.
    weight->addmm_(*b, *a, 1.0, static_cast<double>(delta.scaling));
  }
  return weight->to(dtype).contiguous();
}

// When the types differ, the weight is converted again on each call; matching types go straight to
// the product. The bias is converted only along with the weight, so the two are expected to share
// a type.
at::Tensor project(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (weight.scalar_type() == x.scalar_type()) return at::linear(x, weight, bias);
  // An undefined bias stays undefined, which `at::linear` takes as none.
  const at::Tensor b = bias.defined() ? bias.to(x.scalar_type()) : bias;
  return at::linear(x, weight.to(x.scalar_type()), b);
}

// Only Elu (its alpha) and LeakyRelu (its negative slope) read `parameter`. The operators used
// return new tensors and leave `x` as it was, so a caller may modify the result in place.
at::Tensor activate(const at::Tensor& x, TorchActivation activation, double parameter) {
  switch (activation) {
    case TorchActivation::Silu:
      return at::silu(x);
    case TorchActivation::Gelu:
      return at::gelu(x);
    case TorchActivation::GeluTanh:
      return at::gelu(x, "tanh");
    case TorchActivation::Relu:
      return at::relu(x);
    // Negative inputs are cut before squaring: −3 gives 0, not 9, and 2 gives 4.
    case TorchActivation::Relu2:
      return at::relu(x).square();
    case TorchActivation::Relu6:
      return at::clamp(x, 0.0, 6.0);
    case TorchActivation::Sigmoid:
      return at::sigmoid(x);
    case TorchActivation::HardSigmoid:
      return at::hardsigmoid(x);
    case TorchActivation::Mish:
      return at::mish(x);
    case TorchActivation::HardSwish:
      return at::hardswish(x);
    case TorchActivation::Elu:
      return at::elu(x, parameter);
    case TorchActivation::LeakyRelu:
      return at::leaky_relu(x, parameter);
  }
  // Reached only by a value outside the cases above, which is treated as Silu.
  return at::silu(x);
}

}  // namespace vornek::tensor::torch_side
