#pragma once
// A checkpoint's weights inside the libtorch library: its converted tensors by component name,
// and the scope a model component reads its own weights under. The music and voice-conversion
// models read through it; the trainer's scopes share its naming and its shape check.

#include <ATen/ATen.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/string_hash.hpp"
#include "tensor/error.hpp"
#include "tensor/weight_map_torch_api.hpp"
#include "tensor/weight_view.hpp"

namespace vornek::tensor::torch_side {

class WeightMapImpl final : public TorchWeightMap {
 public:
  explicit WeightMapImpl(at::ScalarType dtype) : dtype_(dtype) {}

  std::expected<void, TensorError> insert(const std::string& name, const WeightView& view) override;
  //! Puts a tensor in as it is, converted to the map's type: how tests build a map.
  void insert_tensor(const std::string& name, const at::Tensor& tensor);
  std::size_t size() const override { return tensors_.size(); }
  bool contains(std::string_view name) const override { return find(name) != nullptr; }

  const at::Tensor* find(std::string_view name) const;
  at::ScalarType dtype() const noexcept { return dtype_; }

 private:
  std::unordered_map<std::string, at::Tensor, common::StringHash, std::equal_to<>> tensors_;
  at::ScalarType dtype_;
};

//! `last` under `prefix` ("a.b" and "c" give "a.b.c"; an empty prefix gives `last`).
std::string scoped_name(std::string_view prefix, std::string_view last);
//! "shape mismatch for {name}: expected {expected}, got {got}".
TensorError shape_mismatch(std::string_view name, at::IntArrayRef expected, at::IntArrayRef got);
//! "variable '{name}' has shape {has}, asked for with shape {asked}".
TensorError variable_shape_mismatch(std::string_view name, at::IntArrayRef has,
                                    at::IntArrayRef asked);

//! `view`'s bytes copied out of their file into a tensor of its shape and `type` (the file's
//! own). Throws the text `size_error` gives for the byte count the shape takes when the view
//! holds another.
at::Tensor copy_out_of_file(const WeightView& view, at::ScalarType type,
                            const std::function<std::string(std::size_t)>& size_error);

//! The weights below one prefix of a map ("dit.transformer.layers.0"), as a component reads
//! them: by the last part of the name, with the shape it expects.
class Weights {
 public:
  Weights(const WeightMapImpl& map, std::string prefix) : map_(&map), prefix_(std::move(prefix)) {}

  //! The scope one level down: "a.b" then "c" reads under "a.b.c".
  Weights push(std::string_view segment) const;
  std::string name_of(std::string_view last) const;
  bool contains(std::string_view last) const { return map_->contains(name_of(last)); }
  //! The tensor `last` of exactly `shape`. Failure: "cannot find tensor {name}", or a shape
  //! mismatch naming both shapes.
  std::expected<at::Tensor, TensorError> get(at::IntArrayRef shape, std::string_view last) const;
  at::ScalarType dtype() const noexcept { return map_->dtype(); }

 private:
  const WeightMapImpl* map_;
  std::string prefix_;
};

//! Reads tensors until the first one that is missing or misshapen, whose error it keeps; the
//! later reads give undefined tensors. A model reads all its weights in a row, then asks.
class WeightReader {
 public:
  at::Tensor get(const Weights& scope, at::IntArrayRef shape, std::string_view name) {
    if (failed_) return {};
    auto w = scope.get(shape, name);
    if (!w) {
      failed_ = std::move(w.error());
      return {};
    }
    return std::move(*w);
  }
  std::optional<TensorError>& failed() { return failed_; }

 private:
  std::optional<TensorError> failed_;
};

}  // namespace vornek::tensor::torch_side
