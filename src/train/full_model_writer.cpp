/*
 * Writes a model's variables to model.safetensors and, when a configuration is given, config.json
 * beside it. Trainer::save_full_model makes the directory, checks the variables' records and then
 * streams the tensors from the store; write_full_model goes straight to the writing, with
 * variables supplied by its caller. Both end in write_model_files, which writes the model before
 * the configuration. Each file is replaced in a step of its own, so the two are not swapped in
 * together.
 */
#include "train/full_model_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "train/full_finetune_limits.hpp"
#include "train/safetensors_stream.hpp"
#include "train/staged_file.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace vornek::train {

namespace {

TrainError full_model_failure(std::string message) {
  return TrainError::adapter_export(std::move(message));
}

// The header, then each tensor's data as the walk hands it, straight into the staged file: the
// model is never gathered into one buffer.
std::expected<void, TrainError> write_model_file(const std::filesystem::path& path,
                                                 StreamedTensors model) {
  const auto failure = [&](const std::string& why) {
    return std::unexpected(
        full_model_failure("safetensors serialize failed at " + path.string() + ": " + why));
  };
  // Built before anything is staged, so a model that cannot be described in a header fails with
  // the existing file untouched.
  auto stream = SafetensorsStream::over(std::move(model));
  if (!stream) return failure(stream.error().message());
  // The callback refers to `stream`, which must outlive the replacement below because that is
  // where the writing happens.
  const StagedStream file{path.string(),
                          [&](common::BlockingFile& out) { return stream->write(out); }};
  auto replaced =
      replace_files_together(std::span<const StagedStream>(&file, 1), path.parent_path().string());
  // Asked before the replacement's result: a failure in reading the store also makes the write
  // fail, and this order returns the store's own error instead of a general serialization message.
  if (stream->store_failure()) return std::unexpected(*stream->store_failure());
  if (!replaced) return failure(replaced.error().error.numbered());
  return {};
}

std::expected<void, TrainError> write_config_file(const std::filesystem::path& path,
                                                  const codec::JsonValue& config) {
  std::string text;
  // `dump` throws when a string is not valid UTF-8. Catching it here keeps to returned errors, and
  // happens before the configuration file is touched.
  try {
    text = config.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(TrainError::serialization(codec::CodecError::custom(e.what())));
  }
  // A view into `text`, not a copy, so `text` has to live until the file has been replaced.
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
                                                  StreamedTensors model,
                                                  const codec::JsonValue* model_config) {
  const std::filesystem::path dir(output_dir);
  // A failure here means the configuration is not attempted. If the configuration fails instead,
  // the new model file is already in place and stays there.
  if (auto written = write_model_file(dir / "model.safetensors", std::move(model)); !written) {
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
  // An empty set adds up to 0 bytes and passes this limit, so it needs the separate test that
  // follows.
  if (auto fits = check_model_byte_limit(variables); !fits) return fits;
  if (variables.empty())
    return std::unexpected(full_model_failure("varmap is empty — nothing to save"));
  return {};
}

// Neither creates the directory nor applies the size and emptiness checks; a caller that wants
// them calls make_output_dir and check_full_model first.
std::expected<void, TrainError> write_full_model(const std::string& output_dir,
                                                 std::span<const StoredVariable> variables,
                                                 const codec::JsonValue* model_config) {
  return write_model_files(output_dir, streamed_tensors_of(variables), model_config);
}

std::expected<std::string, TrainError> Trainer::save_full_model(
    const tensor::TorchVarStore& varmap, const std::string& output_dir,
    const codec::JsonValue* model_config) {
  // Done before the checks on the store, so a save refused by them still leaves the directory
  // behind.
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
  // The records that were just checked are handed on, so the file is laid out from the same list
  // that passed the limits.
  if (auto written = write_model_files(output_dir, streamed_tensors_of(*store, std::move(records)),
                                       model_config);
      !written) {
    return std::unexpected(written.error());
  }
  return output_dir;
}

}  // namespace vornek::train
