/*
 * Builds one directory per training step from a set of named tensors and the run's configuration.
 * write_checkpoint only adapts stored variables to write_streamed_checkpoint, which makes the
 * directory, renders the metadata text from the variables' records, wraps the tensors in a
 * SafetensorsStream and hands both files to replace_files_together as write callbacks. The
 * metadata is finished before any file is written, so text that cannot be serialized costs no
 * tensor output. Failures of the layers below are turned into TrainError values here, and no state
 * is kept between calls.
 */
#include "train/checkpoint.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "codec/json_text.hpp"
#include "common/utf8.hpp"
#include "train/staged_file.hpp"

namespace vornek::train {

namespace {

TrainError checkpoint_failure(std::string message) {
  return TrainError::checkpoint(std::move(message));
}

// Names each free text of the configuration by hand, so a string added to TrainConfig is not
// checked until it is listed here. An absent device counts as valid.
bool config_is_utf8(const TrainConfig& c) {
  bool valid = common::utf8_valid(c.base_model_repo) && common::utf8_valid(c.output_dir);
  for (const std::string& m : c.lora.target_modules) valid = valid && common::utf8_valid(m);
  return valid && (!c.device || common::utf8_valid(*c.device));
}

}  // namespace

// The safetensors header's name in lower case without its underscore: "F8_E4M3" is "f8e4m3".
std::string checkpoint_dtype_name(tensor::Dtype dtype) {
  std::string name;
  for (const char c : tensor::dtype_name(dtype)) {
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for a
    // negative char value.
    if (c != '_') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

std::expected<std::string, TrainError> checkpoint_metadata_text(
    std::uint64_t global_step, const TrainConfig& config,
    std::span<const StoredVariable> variables) {
  std::vector<VariableRecord> records;
  records.reserve(variables.size());
  // Only name, shape and type go into the records; the tensors' data plays no part in the
  // metadata.
  for (const StoredVariable& v : variables) records.push_back({v.name, v.shape, v.dtype});
  return checkpoint_metadata_text(global_step, config, records);
}

std::expected<std::string, TrainError> checkpoint_metadata_text(
    std::uint64_t global_step, const TrainConfig& config,
    std::span<const VariableRecord> variables) {
  std::vector<const VariableRecord*> sorted;
  sorted.reserve(variables.size());
  bool utf8 = config_is_utf8(config);
  for (const VariableRecord& v : variables) {
    // Pointers are sorted instead of records, which leaves the caller's order untouched and moves
    // no names or shapes.
    sorted.push_back(&v);
    utf8 = utf8 && common::utf8_valid(v.name);
  }
  if (!utf8) {
    return std::unexpected(
        TrainError::serialization(codec::CodecError::custom("text contains invalid UTF-8")));
  }
  // Names compare as plain text, not by number: "layer.10" comes before "layer.2".
  std::ranges::sort(sorted, {}, &VariableRecord::name);
  std::string out;
  codec::JsonText json(out, /*pretty=*/true);
  json.open('{');
  json.key("global_step");
  json.unsigned_int(global_step);
  json.key("config");
  write_train_config(json, config);
  json.key("var_names");
  json.open('[');
  for (const VariableRecord* v : sorted) {
    json.element();
    json.open('{');
    json.key("name");
    json.text(v->name);
    json.key("shape");
    json.open('[');
    for (const std::int64_t d : v->shape) {
      json.element();
      // Dimensions are signed in the record but written unsigned, so they have to be non-negative:
      // -1 would appear as 18446744073709551615.
      json.unsigned_int(static_cast<std::uint64_t>(d));
    }
    json.close(']');
    json.key("dtype");
    json.text(checkpoint_dtype_name(v->dtype));
    json.close('}');
  }
  json.close(']');
  json.close('}');
  return out;
}

std::expected<void, TrainError> write_checkpoint(const std::string& output_dir,
                                                 std::uint64_t global_step,
                                                 std::span<const StoredVariable> variables,
                                                 const TrainConfig& config) {
  return write_streamed_checkpoint(output_dir, global_step, streamed_tensors_of(variables), config);
}

std::expected<void, TrainError> write_streamed_checkpoint(const std::string& output_dir,
                                                          std::uint64_t global_step,
                                                          StreamedTensors variables,
                                                          const TrainConfig& config) {
  // The step is not zero-padded: step 500 under "out" gives "out/step_500", and a listing sorted
  // by name puts "step_1000" before it.
  const std::filesystem::path dir =
      std::filesystem::path(output_dir) / ("step_" + std::to_string(global_step));
  if (auto made = create_directories(dir.string()); !made) {
    return std::unexpected(checkpoint_failure("failed to create checkpoint dir " + dir.string() +
                                              ": " + made.error()));
  }
  if (variables.records.empty()) {
    return std::unexpected(
        checkpoint_failure("varmap is empty — refusing to write an empty checkpoint"));
  }
  // Has to come before the stream is made, because `variables`, records included, is moved into it
  // below.
  auto metadata = checkpoint_metadata_text(global_step, config, variables.records);
  if (!metadata) return std::unexpected(std::move(metadata.error()));

  const auto store_failure = [](const std::string& why) {
    return std::unexpected(
        checkpoint_failure("failed to save the variable store to varmap.safetensors: " + why));
  };
  auto stream = SafetensorsStream::over(std::move(variables));
  if (!stream) return store_failure(stream.error().message());
  const auto* text = reinterpret_cast<const std::uint8_t*>(metadata->data());
  // A view into `metadata`, which must stay alive and unchanged until replace_files_together has
  // run the second callback.
  const std::span<const std::uint8_t> metadata_bytes{text, metadata->size()};
  // The order is relied on below: index 0 in a replace error means varmap.safetensors, the other
  // index metadata.json.
  const StagedStream files[] = {{(dir / "varmap.safetensors").string(),
                                 [&](common::BlockingFile& file) { return stream->write(file); }},
                                {(dir / "metadata.json").string(), [&](common::BlockingFile& file) {
                                   return file.write_all(metadata_bytes);
                                 }}};
  auto replaced = replace_files_together(files, dir.string());
  // Asked before `replaced`, so that a failure of the tensor walk is returned as its own error and
  // not reported as a file error of varmap.safetensors.
  if (stream->store_failure()) return std::unexpected(*stream->store_failure());
  if (!replaced) {
    const common::FileError& why = replaced.error().error;
    if (replaced.error().index == 0) return store_failure(why.numbered());
    return std::unexpected(checkpoint_failure("failed to write metadata.json: " + why.numbered()));
  }
  return {};
}

}  // namespace vornek::train
