/*
 * Packs each merge failure into one value and turns it into text when asked. A factory stores its
 * kind, up to two strings and, for shape and rank failures, a struct of numbers in the variant.
 * message() then switches on the kind and reads back the slots that factory filled, so a factory
 * and its case must change together.
 */
#include "train/merge_error.hpp"

#include <fmt/format.h>

namespace vornek::train {

namespace {

// A shape as messages print one: [4096, 1024].
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  // An empty shape prints as [].
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

MergeError MergeError::base_tensor_missing(std::string target) {
  return {Kind::BaseTensorMissing, std::move(target)};
}

MergeError MergeError::shape_mismatch(std::string module, std::vector<std::uint64_t> base,
                                      std::vector<std::uint64_t> delta) {
  // The constructor takes strings alone and leaves the variant at monostate, so the shapes are set
  // afterwards; without them message() would throw from std::get.
  MergeError e(Kind::ShapeMismatch, std::move(module));
  e.numbers_ = Shapes{std::move(base), std::move(delta)};
  return e;
}

MergeError MergeError::rank_inconsistency(std::string module, std::uint64_t rank0,
                                          std::uint64_t index, std::uint64_t rank) {
  MergeError e(Kind::RankInconsistency, std::move(module));
  e.numbers_ = Ranks{rank0, index, rank};
  return e;
}

MergeError MergeError::unpaired_halves(std::string module, std::string half) {
  return {Kind::UnpairedHalves, std::move(module), std::move(half)};
}

MergeError MergeError::malformed_adapter(std::string path, std::string reason) {
  return {Kind::MalformedAdapter, std::move(path), std::move(reason)};
}

MergeError MergeError::no_adapters() {
  return {Kind::NoAdapters, {}};
}

MergeError MergeError::tensor_op(tensor::TensorError error) {
  // The prefix is joined here because message() returns this kind's first string as it stands.
  return {Kind::TensorOp, "libtorch error: " + error.message()};
}

MergeError MergeError::safetensors_io(std::string text) {
  return {Kind::SafetensorsIo, std::move(text)};
}

MergeError MergeError::io(common::FileError error) {
  // Keeps the numbered text, not the error object; message() puts "io error: " before it.
  return {Kind::Io, error.numbered()};
}

std::string MergeError::message() const {
  switch (kind_) {
    case Kind::BaseTensorMissing:
      return "base tensor missing for adapter target: " + first_;
    case Kind::ShapeMismatch: {
      // std::get throws on another alternative; shape_mismatch, which makes this kind, has stored
      // Shapes.
      const auto& s = std::get<Shapes>(numbers_);
      return fmt::format("shape mismatch merging {}: base={}, delta={}", first_, shape_text(s.base),
                         shape_text(s.delta));
    }
    case Kind::RankInconsistency: {
      const auto& r = std::get<Ranks>(numbers_);
      return fmt::format(
          "adapter rank inconsistency on {}: adapter 0 has rank {}, adapter {} has rank {}", first_,
          r.rank0, r.index, r.rank);
    }
    case Kind::UnpairedHalves:
      return fmt::format("adapter has unpaired LoRA halves for module '{}': missing {}", first_,
                         second_);
    case Kind::MalformedAdapter:
      return fmt::format("malformed adapter at {}: {}", first_, second_);
    case Kind::NoAdapters:
      return "merge_lora_blend requires at least one adapter, got zero";
    case Kind::TensorOp:
      return first_;
    case Kind::SafetensorsIo:
      return "safetensors I/O failed: " + first_;
    case Kind::Io:
      return "io error: " + first_;
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; this
  // line serves values outside the enumeration.
  return first_;
}

}  // namespace vornek::train
