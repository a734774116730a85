#include "train/full_model_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "tensor/safetensors_writer.hpp"
#include "train/full_finetune_limits.hpp"
#include "train/staged_file.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace vornek::train {

namespace {

TrainError full_model_failure(std::string message) {
  return TrainError::adapter_export(std::move(message));
}

// The model file's tensors: their records in the file's order (by name), and a walk that hands
// each one's bytes to a visitor in that order, until it answers false.
struct ModelTensors {
  std::vector<VariableRecord> records;
  std::function<std::expected<void, TrainError>(const VarBytesVisit&)> walk;
};

ModelTensors tensors_of(std::span<const StoredVariable> variables) {
  std::vector<const StoredVariable*> sorted;
  sorted.reserve(variables.size());
  for (const StoredVariable& v : variables) sorted.push_back(&v);
  std::ranges::sort(sorted, {}, &StoredVariable::name);
  ModelTensors tensors;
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

// The store's variables of `records` (its own, in name order), each read where it lies.
ModelTensors tensors_of(const VarMap& store, std::vector<VariableRecord> records) {
  std::vector<std::string> names;
  names.reserve(records.size());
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

common::FileResult<void> refusal(std::string text) {
  return std::unexpected(common::FileError{0, std::move(text)});
}

// Writes one tensor's bytes once they are shown to be what the header says of it: a store that
// changed after its records were read would otherwise leave a file its header misdescribes.
common::FileResult<void> write_tensor(common::BlockingFile& file,
                                      const tensor::SafetensorsRecord& record,
                                      const VarBytes& variable) {
  if (variable.name != record.name || variable.dtype != record.dtype ||
      !std::ranges::equal(variable.shape, record.shape)) {
    return refusal("variable '" + std::string(record.name) + "' changed while the model was saved");
  }
  if (auto sized = tensor::check_safetensors_data(record, variable.bytes.size()); !sized) {
    return refusal(sized.error().message());
  }
  return file.write_all(variable.bytes);
}

// The header, then each tensor's data as the walk hands it, straight into the staged file: the
// model is never gathered into one buffer.
std::expected<void, TrainError> write_model_file(const std::filesystem::path& path,
                                                 const ModelTensors& model) {
  const auto failure = [&](const std::string& why) {
    return std::unexpected(
        full_model_failure("safetensors serialize failed at " + path.string() + ": " + why));
  };
  std::vector<tensor::SafetensorsRecord> layout;
  layout.reserve(model.records.size());
  for (const VariableRecord& r : model.records) layout.push_back({r.name, r.dtype, r.shape});
  auto header = tensor::safetensors_header(layout);
  if (!header) return failure(header.error().message());
  std::optional<TrainError> store_failure;
  const StagedStream file{path.string(), [&](common::BlockingFile& out) {
                            if (auto written = out.write_all(*header); !written) return written;
                            std::size_t next = 0;
                            common::FileResult<void> done;
                            auto walked = model.walk([&](const VarBytes& variable) {
                              done = write_tensor(out, layout[next++], variable);
                              return done.has_value();
                            });
                            if (!walked) {
                              store_failure = std::move(walked.error());
                              return refusal(store_failure->message());
                            }
                            return done;
                          }};
  auto replaced =
      replace_files_together(std::span<const StagedStream>(&file, 1), path.parent_path().string());
  if (store_failure) return std::unexpected(std::move(*store_failure));
  if (!replaced) return failure(replaced.error().error.numbered());
  return {};
}

std::expected<void, TrainError> write_config_file(const std::filesystem::path& path,
                                                  const codec::JsonValue& config) {
  std::string text;
  try {
    text = config.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(TrainError::serialization(codec::CodecError::custom(e.what())));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto failure = [&](const common::FileError& why) {
    return std::unexpected(full_model_failure("failed to write config.json at " + path.string() +
                                              ": " + why.numbered()));
  };
  const StagedWrite file{path.string(), {bytes, text.size()}};
  if (auto replaced = replace_files_together({&file, 1}, path.parent_path().string()); !replaced) {
    return failure(replaced.error().error);
  }
  return {};
}

std::expected<void, TrainError> write_model_files(const std::string& output_dir,
                                                  const ModelTensors& model,
                                                  const codec::JsonValue* model_config) {
  const std::filesystem::path dir(output_dir);
  if (auto written = write_model_file(dir / "model.safetensors", model); !written) {
    return written;
  }
  if (model_config != nullptr) {
    if (auto written = write_config_file(dir / "config.json", *model_config); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

std::expected<void, TrainError> make_output_dir(const std::string& output_dir) {
  if (auto made = create_directories(output_dir); !made) {
    return std::unexpected(
        full_model_failure("failed to create output dir " + output_dir + ": " + made.error()));
  }
  return {};
}

std::expected<void, TrainError> check_full_model(std::span<const VariableRecord> variables) {
  if (auto fits = check_model_byte_limit(variables); !fits) return fits;
  if (variables.empty())
    return std::unexpected(full_model_failure("varmap is empty — nothing to save"));
  return {};
}

std::expected<void, TrainError> write_full_model(const std::string& output_dir,
                                                 std::span<const StoredVariable> variables,
                                                 const codec::JsonValue* model_config) {
  return write_model_files(output_dir, tensors_of(variables), model_config);
}

std::expected<std::string, TrainError> Trainer::save_full_model(
    const tensor::TorchVarStore& varmap, const std::string& output_dir,
    const codec::JsonValue* model_config) {
  if (auto made = make_output_dir(output_dir); !made) return std::unexpected(made.error());
  const auto* store = dynamic_cast<const VarMap*>(&varmap);
  if (store == nullptr) {
    return std::unexpected(TrainError::tensor(tensor::TensorError::unsupported(
        "the variable store was not made by the training library")));
  }
  // The limits are checked on the shapes alone: a model too large to write is refused before
  // anything is written. The values are then read from the store's own tensors, one at a time.
  std::vector<VariableRecord> records = store->var_records();
  if (auto fits = check_full_model(records); !fits) return std::unexpected(fits.error());
  if (auto written =
          write_model_files(output_dir, tensors_of(*store, std::move(records)), model_config);
      !written) {
    return std::unexpected(written.error());
  }
  return output_dir;
}

}  // namespace vornek::train
