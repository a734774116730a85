#pragma once
// SafetensorsStream: a safetensors file written into a staged file piece by piece, the header
// first and then each tensor's bytes as a walk hands them, so that a file as large as a model is
// never gathered in memory. The walk reads the trainer's store where its tensors lie
// (VarMap::visit_var_bytes), or copies already taken (StoredVariable).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/blocking_file.hpp"
#include "tensor/error.hpp"
#include "tensor/safetensors_writer.hpp"
#include "train/stored_variable.hpp"
#include "train/train_error.hpp"
#include "train/train_torch_api.hpp"
#include "train/variable_record.hpp"

namespace vornek::train {

//! The tensors of a file: their records in the file's order, and a walk that hands each one's
//! bytes to a visitor in that order until it answers false.
struct StreamedTensors {
  std::vector<VariableRecord> records;
  std::function<std::expected<void, TrainError>(const VarBytesVisit&)> walk;
};

//! Copies already taken, in name order.
StreamedTensors streamed_tensors_of(std::span<const StoredVariable> variables);

//! The variables of `records` (the store's own, in its name order), each read where it lies; the
//! store must outlive the walk. A failure of the store is TrainError::tensor.
StreamedTensors streamed_tensors_of(const VarMap& store, std::vector<VariableRecord> records);

class SafetensorsStream {
 public:
  //! The file of `tensors` without a metadata entry. Fails as safetensors_header does, before
  //! anything is written.
  static std::expected<SafetensorsStream, tensor::TensorError> over(StreamedTensors tensors);

  //! Writes the header, then each tensor's bytes once they are shown to match its record (a
  //! store changed since its records were read fails, "variable '{name}' changed while it was
  //! saved", rather than leave a file its header misdescribes). A failure of the walk itself is
  //! kept for `store_failure` and reported here as a FileError of its text.
  common::FileResult<void> write(common::BlockingFile& file);

  //! The walk's failure, when `write` ended with one.
  const std::optional<TrainError>& store_failure() const noexcept { return store_failure_; }

 private:
  SafetensorsStream() = default;
  StreamedTensors tensors_;
  //! Views into `tensors_.records`, whose elements stay in place when the stream is moved.
  std::vector<tensor::SafetensorsRecord> layout_;
  std::vector<std::uint8_t> header_;
  std::optional<TrainError> store_failure_;
};

}  // namespace vornek::train
