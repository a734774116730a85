/*
 * Turns the raw bytes of a checkpoint into tensors of one element type, kept by full name, and
 * serves them to model components through prefix scopes. Inserting finds the torch type of the
 * file's dtype, copies the bytes out, converts them and stores the result; reading joins a scope's
 * prefix with the last name part, looks that up in the map and checks the shape. Scopes hold a
 * bare pointer to the map, so the map must outlive them.
 */
#include "tensor/torch/weight_map.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <optional>

#include "tensor/torch/model_parts.hpp"

namespace vornek::tensor::torch_side {

std::string scoped_name(std::string_view prefix, std::string_view last) {
  return prefix.empty() ? std::string(last) : fmt::format("{}.{}", prefix, last);
}

TensorError shape_mismatch(std::string_view name, at::IntArrayRef expected, at::IntArrayRef got) {
  return TensorError::shape(fmt::format("shape mismatch for {}: expected {}, got {}", name,
                                        shape_text(expected), shape_text(got)));
}

TensorError variable_shape_mismatch(std::string_view name, at::IntArrayRef has,
                                    at::IntArrayRef asked) {
  return TensorError::shape(fmt::format("variable '{}' has shape {}, asked for with shape {}", name,
                                        shape_text(has), shape_text(asked)));
}

at::Tensor copy_out_of_file(const WeightView& view, at::ScalarType type,
                            const std::function<std::string(std::size_t)>& size_error) {
  at::Tensor t = at::empty(view.shape, at::TensorOptions().dtype(type));
  // Must come before the memcpy, which reads as many bytes as the tensor takes: a [2, 3] tensor of
  // F16 needs exactly 12, and a shorter view would be read past its end. The throw is left to the
  // caller, here the guarded call in insert().
  if (static_cast<std::size_t>(t.nbytes()) != view.bytes.size()) {
    throw std::runtime_error(size_error(t.nbytes()));
  }
  // An empty view may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!view.bytes.empty()) std::memcpy(t.data_ptr(), view.bytes.data(), t.nbytes());
  return t;
}

std::expected<void, TensorError> WeightMapImpl::insert(const std::string& name,
                                                       const WeightView& view) {
  const auto type = scalar_type_of_file(view.dtype);
  if (!type) {
    // The dtype names live in the model layer, which this library does not link.
    return std::unexpected(TensorError::unsupported(
        fmt::format("tensor {} has an element type the libtorch library does not convert (F32, "
                    "F16, BF16 and F64 do)",
                    name)));
  }
  auto converted = torch_guarded<at::Tensor>([&] {
    // The copy is made in the file's own type, as the byte count only fits that type; conversion
    // follows.
    at::Tensor t = copy_out_of_file(view, *type, [&](std::size_t takes) {
      return fmt::format("tensor {} holds {} bytes, its shape {} takes {}", name, view.bytes.size(),
                         shape_text(view.shape), takes);
    });
    // Copied out of the mapping: the map keeps its tensors after the file is closed.
    return *type == dtype_ ? t : t.to(dtype_);
  });
  if (!converted) return std::unexpected(std::move(converted.error()));
  // A name inserted twice keeps the later tensor.
  tensors_.insert_or_assign(name, std::move(*converted));
  return {};
}

void WeightMapImpl::insert_tensor(const std::string& name, const at::Tensor& tensor) {
  // Neither call copies when type and layout already fit, so the map may then share storage with
  // the caller's tensor, unlike insert().
  tensors_.insert_or_assign(name, tensor.to(dtype_).contiguous());
}

const at::Tensor* WeightMapImpl::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

Weights Weights::push(std::string_view segment) const {
  // Nothing is looked up here: a scope that matches no tensor shows only when a read under it
  // fails.
  return Weights(*map_, name_of(segment));
}

std::string Weights::name_of(std::string_view last) const {
  return scoped_name(prefix_, last);
}

std::expected<at::Tensor, TensorError> Weights::get(at::IntArrayRef shape,
                                                    std::string_view last) const {
  const std::string name = name_of(last);
  const at::Tensor* found = map_->find(name);
  if (found == nullptr) {
    return std::unexpected(TensorError::format(fmt::format("cannot find tensor {}", name)));
  }
  // Sizes must match exactly, without broadcasting: [1, 64] does not satisfy a request for [64].
  if (found->sizes() != shape) return std::unexpected(shape_mismatch(name, shape, found->sizes()));
  // The returned handle shares the map's storage, so writing to it in place would change the
  // weight for its other readers.
  return *found;
}

}  // namespace vornek::tensor::torch_side
