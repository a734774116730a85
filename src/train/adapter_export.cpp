/*
 * Turns trained LoRA factors and their settings into an adapter directory that a PEFT loader can
 * read. The configuration text and the tensor bytes are both built in memory first, so a bad
 * string, an absence of factors or a failed encoding ends the export with no file replaced. One
 * call then hands both to the staged replacement, and the index it reports on failure decides
 * which file the error text names.
 */
#include "train/adapter_export.hpp"

#include <filesystem>
#include <map>
#include <vector>

#include "codec/record.hpp"
#include "common/utf8.hpp"
#include "tensor/safetensors_writer.hpp"
#include "train/staged_file.hpp"

namespace vornek::train {

namespace {

// PEFT stores weights under the path of its wrapped model, so a factor named
// model.layers.0.self_attn.q_proj.lora_A.weight is written as
// base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight.
constexpr std::string_view k_peft_prefix = "base_model.model.";

TrainError export_failure(std::string message) {
  return TrainError::adapter_export(std::move(message));
}

// adapter_config.json as a PEFT loader reads it; the last five members are the same for every
// adapter this writes.
struct PeftAdapterConfig {
  std::uint64_t r = 0;
  float lora_alpha = 0;
  float lora_dropout = 0;
  std::vector<std::string> target_modules;
  std::string base_model_name_or_path;
  std::string peft_type = "LORA";
  std::string task_type = "CAUSAL_LM";
  std::string bias = "none";
  bool fan_in_fan_out = false;
  bool inference_mode = true;
};

// The JSON names are paired with the members by hand, so a member added to the struct also needs a
// field here to reach the file.
constexpr auto codec_record(std::type_identity<PeftAdapterConfig>) {
  using namespace codec::fields;
  using C = PeftAdapterConfig;
  return record(
      "PeftAdapterConfig", field("r", &C::r), field("lora_alpha", &C::lora_alpha),
      field("lora_dropout", &C::lora_dropout), field("target_modules", &C::target_modules),
      field("base_model_name_or_path", &C::base_model_name_or_path),
      field("peft_type", &C::peft_type), field("task_type", &C::task_type), field("bias", &C::bias),
      field("fan_in_fan_out", &C::fan_in_fan_out), field("inference_mode", &C::inference_mode));
}

}  // namespace

std::expected<std::string, TrainError> adapter_config_text(const LoraConfig& lora,
                                                           const std::string& base_model_repo) {
  bool utf8 = common::utf8_valid(base_model_repo);
  for (const std::string& module : lora.target_modules) utf8 = utf8 && common::utf8_valid(module);
  if (!utf8) {
    return std::unexpected(
        TrainError::serialization(codec::CodecError::custom("text contains invalid UTF-8")));
  }
  // Aggregate initialisation goes by position: these five values fill the first five members and
  // the rest keep their defaults, so reordering the struct changes what is written.
  const PeftAdapterConfig file{lora.rank, lora.alpha, lora.dropout, lora.target_modules,
                               base_model_repo};
  return codec::to_pretty_text(file);
}

std::expected<void, TrainError> write_adapter(const std::string& output_dir, const LoraConfig& lora,
                                              const std::string& base_model_repo,
                                              std::span<const StoredVariable> variables) {
  if (auto made = create_directories(output_dir); !made) {
    return std::unexpected(
        export_failure("failed to create adapter dir " + output_dir + ": " + made.error()));
  }
  auto config = adapter_config_text(lora, base_model_repo);
  if (!config) return std::unexpected(std::move(config.error()));

  // Sorted by their file names, which the safetensors writer keeps as the data order.
  std::map<std::string, const StoredVariable*> factors;
  for (const StoredVariable& v : variables) {
    // A repeated name keeps its first variable, as emplace does not overwrite. The map holds
    // pointers into `variables`, so the span's elements must stay in place until the bytes are
    // built.
    if (is_lora_factor_name(v.name)) factors.emplace(std::string(k_peft_prefix) + v.name, &v);
  }
  if (factors.empty()) {
    return std::unexpected(export_failure(
        "varmap contains no LoRA parameters (lora_A.weight / lora_B.weight) — nothing to export"));
  }
  std::vector<tensor::SafetensorsWriteEntry> entries;
  entries.reserve(factors.size());
  for (const auto& [name, v] : factors) entries.push_back({name, v->dtype, v->shape, v->bytes});

  const std::filesystem::path dir(output_dir);
  const std::string weights_path = (dir / "adapter_model.safetensors").string();
  const std::string config_path = (dir / "adapter_config.json").string();
  const auto weights_failure = [&](const std::string& why) {
    return std::unexpected(
        export_failure("safetensors serialize failed at " + weights_path + ": " + why));
  };
  auto bytes = tensor::safetensors_bytes(entries);
  if (!bytes) return weights_failure(bytes.error().message());
  // This points into the string held by `config`, which has to stay alive and unchanged until the
  // replacement returns.
  const auto* text = reinterpret_cast<const std::uint8_t*>(config->data());
  // The order is also the meaning of the reported index: 0 is the weights, and the failure branch
  // below takes anything else for the configuration.
  const StagedWrite files[] = {{weights_path, *bytes}, {config_path, {text, config->size()}}};
  auto replaced = replace_files_together(files, output_dir);
  if (!replaced) {
    const common::FileError& why = replaced.error().error;
    if (replaced.error().index == 0) return weights_failure(why.numbered());
    return std::unexpected(export_failure("failed to write adapter_config.json at " + config_path +
                                          ": " + why.numbered()));
  }
  return {};
}

}  // namespace vornek::train
