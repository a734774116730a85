#pragma once
// TrainError: the one error of training. Each kind is a fixed prefix before its payload's text;
// the kind's number is its place in `Kind`.

#include <cstdint>
#include <string>
#include <variant>

#include "codec/error.hpp"
#include "common/blocking_file.hpp"
#include "tensor/error.hpp"
#include "train/merge_error.hpp"

namespace vornek::llm {
class LlmError;
}  // namespace vornek::llm

namespace vornek::train {

class TrainError {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfig,
    Dataset,
    ModelLoad,
    Forward,
    Backward,
    Optimizer,
    AdapterExport,
    Checkpoint,
    Cancelled,
    Distributed,
    Unsupported,
    Tensor,
    Io,
    Serialization,
    AdapterMerge,
  };

  //! "invalid training config: {message}"
  static TrainError invalid_config(std::string message);
  //! "dataset error: {message}"
  static TrainError dataset(std::string message);
  //! "model load failed: {message}"
  static TrainError model_load(std::string message);
  //! "forward pass failed: {message}"
  static TrainError forward(std::string message);
  //! "backward pass failed: {message}"
  static TrainError backward(std::string message);
  //! "optimizer step failed: {message}"
  static TrainError optimizer(std::string message);
  //! "adapter export failed: {message}"
  static TrainError adapter_export(std::string message);
  //! "checkpoint failed: {message}"
  static TrainError checkpoint(std::string message);
  //! "training cancelled by progress callback"
  static TrainError cancelled();
  //! "distributed training error: {message}"
  static TrainError distributed(std::string message);
  //! "unsupported: {message}"
  static TrainError unsupported(std::string message);
  //! "libtorch error: " and the tensor library's own text.
  static TrainError tensor(tensor::TensorError error);
  //! "io error: " and the system's text with its number ("... (os error 2)").
  static TrainError io(common::FileError error);
  //! "serialization error: " and the JSON reader's or writer's text.
  static TrainError serialization(codec::CodecError error);
  //! "adapter merge failed: " and the merge error's text.
  static TrainError adapter_merge(MergeError error);

  Kind kind() const noexcept { return kind_; }
  //! The payload's own text, without the kind's prefix: the message of the string kinds, the
  //! library's, system's, reader's or merge error's text for the others, empty for Cancelled.
  std::string detail() const;
  //! The display text: the kind's prefix, then the detail.
  std::string message() const;

  //! The tensor-library error of a Tensor error, else none.
  const tensor::TensorError* tensor_error() const noexcept;
  //! The merge error of an AdapterMerge error, else none.
  const MergeError* merge_error() const noexcept;

 private:
  using Payload = std::variant<std::string, tensor::TensorError, common::FileError,
                               codec::CodecError, MergeError>;
  TrainError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

//! The model error a training error reaches the caller as: InvalidConfig and Unsupported become
//! InvalidInput "training: {message}" (the kind's prefix left out), Cancelled becomes Compute
//! with the compute error Cancelled, and every other kind Request "internal: training error: "
//! followed by the whole text.
llm::LlmError train_error_to_llm_error(TrainError error);

//! An Optimizer error whose message is the tensor library's text, without the Tensor kind's
//! prefix: the form every creation or update of an optimizer fails with.
TrainError optimizer_error(tensor::TensorError error);

}  // namespace vornek::train
