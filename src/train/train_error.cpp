/*
 * Builds training errors, renders them as text and translates them into the model layer's error
 * type. Each factory pairs a kind with either a plain string or the underlying library's error
 * object; detail() reads the payload back, and message() puts the kind's prefix before it. The
 * conversion to LlmError picks one of these two texts depending on the kind.
 */
#include "train/train_error.hpp"

#include "llm/compute_error.hpp"
#include "llm/llm_error.hpp"

namespace vornek::train {

namespace {

// Each kind's prefix, by kind number.
constexpr const char* k_prefixes[] = {
    "invalid training config: ",
    "dataset error: ",
    "model load failed: ",
    "forward pass failed: ",
    "backward pass failed: ",
    "optimizer step failed: ",
    "adapter export failed: ",
    "checkpoint failed: ",
    "training cancelled by progress callback",
    "distributed training error: ",
    "unsupported: ",
    "libtorch error: ",
    "io error: ",
    "serialization error: ",
    "adapter merge failed: ",
};

}  // namespace

TrainError TrainError::invalid_config(std::string message) {
  return {Kind::InvalidConfig, std::move(message)};
}
TrainError TrainError::dataset(std::string message) {
  return {Kind::Dataset, std::move(message)};
}
TrainError TrainError::model_load(std::string message) {
  return {Kind::ModelLoad, std::move(message)};
}
TrainError TrainError::forward(std::string message) {
  return {Kind::Forward, std::move(message)};
}
TrainError TrainError::backward(std::string message) {
  return {Kind::Backward, std::move(message)};
}
TrainError TrainError::optimizer(std::string message) {
  return {Kind::Optimizer, std::move(message)};
}
TrainError TrainError::adapter_export(std::string message) {
  return {Kind::AdapterExport, std::move(message)};
}
TrainError TrainError::checkpoint(std::string message) {
  return {Kind::Checkpoint, std::move(message)};
}
TrainError TrainError::cancelled() {
  // The prefix alone is the whole message of this kind, so its payload is an empty string.
  return {Kind::Cancelled, std::string()};
}
TrainError TrainError::distributed(std::string message) {
  return {Kind::Distributed, std::move(message)};
}
TrainError TrainError::unsupported(std::string message) {
  return {Kind::Unsupported, std::move(message)};
}
TrainError TrainError::tensor(tensor::TensorError error) {
  // The error is stored as an object, not as text, so that tensor_error() can hand it back later.
  return {Kind::Tensor, std::move(error)};
}
TrainError TrainError::io(common::FileError error) {
  return {Kind::Io, std::move(error)};
}
TrainError TrainError::serialization(codec::CodecError error) {
  return {Kind::Serialization, std::move(error)};
}
TrainError TrainError::adapter_merge(MergeError error) {
  return {Kind::AdapterMerge, std::move(error)};
}

std::string TrainError::detail() const {
  // std::visit needs an overload for every alternative of Payload, so a new payload type has to be
  // given one here.
  struct Text {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const tensor::TensorError& e) const { return e.message(); }
    std::string operator()(const common::FileError& e) const { return e.numbered(); }
    std::string operator()(const codec::CodecError& e) const { return e.message(); }
    std::string operator()(const MergeError& e) const { return e.message(); }
  };
  return std::visit(Text{}, payload_);
}

std::string TrainError::message() const {
  // The kind's number is the index, so prefixes and enumerators must keep the same order and
  // count: Tensor is 11 and picks "libtorch error: ".
  return k_prefixes[static_cast<std::size_t>(kind_)] + detail();
}

const tensor::TensorError* TrainError::tensor_error() const noexcept {
  // The pointer leads into this object's payload and is valid only while the error lives
  // unchanged; other payload types give null.
  return std::get_if<tensor::TensorError>(&payload_);
}

const MergeError* TrainError::merge_error() const noexcept {
  return std::get_if<MergeError>(&payload_);
}

llm::LlmError train_error_to_llm_error(TrainError error) {
  switch (error.kind()) {
    case TrainError::Kind::InvalidConfig:
    case TrainError::Kind::Unsupported:
      // detail() avoids a doubled label: a bad rank reads "training: bad rank", not "training:
      // invalid training config: bad rank".
      return llm::LlmError::invalid_input("training: " + error.detail());
    case TrainError::Kind::Cancelled:
      return llm::LlmError::compute(llm::ComputeError::cancelled());
    // Kinds added later land here unless they get a case of their own.
    default:
      return llm::LlmError::request("internal: training error: " + error.message());
  }
}

TrainError optimizer_error(tensor::TensorError error) {
  // Only the text is kept, so tensor_error() answers null for the result even though a tensor
  // error caused it.
  return TrainError::optimizer(error.message());
}

}  // namespace vornek::train
