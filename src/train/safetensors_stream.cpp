/*
 * Writes a set of variables as one safetensors file from front to back: the header is computed
 * from the records alone, then a walk supplies each tensor's bytes. The two builders pair records
 * with a walk, over copies or over the live store, and the stream checks during the write that the
 * bytes still fit the header it has already written. Records and walk must therefore keep the same
 * order, and whatever the walk borrows must outlive the write.
 */
#include "train/safetensors_stream.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vornek::train {

namespace {

common::FileResult<void> refusal(std::string text) {
  return std::unexpected(common::FileError{0, std::move(text)});
}

// Name, type and shape are compared before the byte count, so a walk out of step with the records
// is refused before this tensor's bytes reach the file.
common::FileResult<void> write_tensor(common::BlockingFile& file,
                                      const tensor::SafetensorsRecord& record,
                                      const VarBytes& variable) {
  if (variable.name != record.name || variable.dtype != record.dtype ||
      !std::ranges::equal(variable.shape, record.shape)) {
    return refusal("variable '" + std::string(record.name) + "' changed while it was saved");
  }
  if (auto sized = tensor::check_safetensors_data(record, variable.bytes.size()); !sized) {
    return refusal(sized.error().message());
  }
  return file.write_all(variable.bytes);
}

}  // namespace

StreamedTensors streamed_tensors_of(std::span<const StoredVariable> variables) {
  // Pointers are sorted, not the variables, so no tensor bytes are copied; the variables behind
  // the span must stay alive until the walk has run.
  std::vector<const StoredVariable*> sorted;
  sorted.reserve(variables.size());
  for (const StoredVariable& v : variables) sorted.push_back(&v);
  std::ranges::sort(sorted, {}, &StoredVariable::name);
  StreamedTensors tensors;
  tensors.records.reserve(sorted.size());
  for (const StoredVariable* v : sorted) tensors.records.push_back({v->name, v->shape, v->dtype});
  tensors.walk =
      [sorted = std::move(sorted)](const VarBytesVisit& visit) -> std::expected<void, TrainError> {
    for (const StoredVariable* v : sorted) {
      if (!visit({v->name, v->dtype, v->shape, v->bytes})) break;
    }
    return {};
  };
  return tensors;
}

StreamedTensors streamed_tensors_of(const VarMap& store, std::vector<VariableRecord> records) {
  std::vector<std::string> names;
  names.reserve(records.size());
  // The names are copied before `records` is moved into the result, as the walk needs its own
  // list.
  for (const VariableRecord& r : records) names.push_back(r.name);
  return {std::move(records),
          [&store, names = std::move(names)](
              const VarBytesVisit& visit) -> std::expected<void, TrainError> {
            if (auto walked = store.visit_var_bytes(names, visit); !walked) {
              return std::unexpected(TrainError::tensor(std::move(walked.error())));
            }
            return {};
          }};
}

std::expected<SafetensorsStream, tensor::TensorError> SafetensorsStream::over(
    StreamedTensors tensors) {
  SafetensorsStream stream;
  stream.tensors_ = std::move(tensors);
  stream.layout_.reserve(stream.tensors_.records.size());
  // Filled after the move, so that the views point at the records the stream itself owns.
  for (const VariableRecord& r : stream.tensors_.records) {
    stream.layout_.push_back({r.name, r.dtype, r.shape});
  }
  auto header = tensor::safetensors_header(stream.layout_);
  if (!header) return std::unexpected(std::move(header.error()));
  stream.header_ = std::move(*header);
  return stream;
}

common::FileResult<void> SafetensorsStream::write(common::BlockingFile& file) {
  store_failure_.reset();
  if (auto written = file.write_all(header_); !written) return written;
  std::size_t next = 0;
  common::FileResult<void> done;
  auto walked = tensors_.walk([&](const VarBytes& variable) {
    done = next < layout_.size() ? write_tensor(file, layout_[next], variable)
                                 : refusal("more tensors than the header lists");
    ++next;
    return done.has_value();
  });
  if (!walked) {
    store_failure_ = std::move(walked.error());
    return refusal(store_failure_->message());
  }
  // A walk that ends early without an error, say after 3 of 4 tensors, is caught here; a refused
  // tensor keeps its own error in `done`.
  if (done && next != layout_.size()) return refusal("fewer tensors than the header lists");
  return done;
}

}  // namespace vornek::train
