// The engine's probes of config.json and its check of the attention shape.

#include "llm/torch_engine/model_config.hpp"

#include <utility>

#include "common/blocking_file.hpp"
#include "llm/arch_probe.hpp"

namespace vornek::llm::torch_engine {

// The config is read twice from the same text: first only for model_type, which picks the
// architecture, then in full by read_arch_config for that architecture. Malformed JSON is thus
// reported as a probe failure before any field of the record is looked at.
std::expected<ModelArchConfig, CandleLlmError> probe_model_config_text(std::string_view text) {
  auto probe = ArchProbe::deserialize(text);
  if (!probe) {
    return std::unexpected(
        CandleLlmError::model_load("config.json arch probe failed: " + probe.error().message()));
  }
  // A config without model_type goes on as an empty name, so it ends in the unsupported error with
  // '' quoted rather than in a parse error.
  const std::string model_type = probe->model_type.value_or("");
  const std::optional<ModelArch> arch = arch_of_model_type(model_type);
  if (!arch) {
    return std::unexpected(
        CandleLlmError::unsupported("candle safetensors path: model_type '" + model_type +
                                    "' not supported (wired: llama, qwen2, mistral)"));
  }
  auto config = read_arch_config(*arch, text, ConfigDialect::Engine);
  if (!config) return std::unexpected(CandleLlmError::model_load(std::move(config.error())));
  return std::move(*config);
}

namespace {

// Both public probes read through here and differ in what they do with the FileError:
// readable_config_text turns it into a ModelLoad error, probe_eos_token_id drops it.
std::expected<std::string, common::FileError> config_text(const std::string& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, CandleLlmError> readable_config_text(const std::string& path) {
  auto text = config_text(path);
  if (!text) {
    return std::unexpected(
        CandleLlmError::model_load("cannot read " + path + ": " + text.error().numbered()));
  }
  return std::move(*text);
}

// Two layers are unwrapped: the outer one is empty when the text cannot be read as a probe, the
// inner one when it yields no id. Both give nullopt, so a caller cannot tell them apart.
std::optional<std::uint32_t> eos_token_id_of(std::string_view text) {
  auto spec = read_eos_probe(text);
  if (!spec || !*spec) return std::nullopt;
  return (*spec)->first();
}

}  // namespace

std::expected<ModelArchConfig, CandleLlmError> probe_model_config(const std::string& path) {
  auto text = readable_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return probe_model_config_text(*text);
}

std::optional<std::uint32_t> probe_eos_token_id(const std::string& path) {
  auto text = config_text(path);
  if (!text) return std::nullopt;
  return eos_token_id_of(*text);
}

// Config and id come from one text, so they cannot disagree if the file is replaced between two
// reads. Only the config can fail the call; a missing id leaves eos_token_id empty.
std::expected<ModelFileProbe, CandleLlmError> probe_model_file(const std::string& path) {
  auto text = readable_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = probe_model_config_text(*text);
  if (!config) return std::unexpected(std::move(config.error()));
  return ModelFileProbe{std::move(*config), eos_token_id_of(*text)};
}

namespace {

struct AttentionShape {
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;
  std::uint64_t kv_heads = 0;
  bool hidden_split = true;  //!< the head size is the hidden size over the heads
};

std::string named_value(std::string_view name, std::uint64_t value) {
  return std::string(name) + " " + std::to_string(value);
}

// The zero checks must stay ahead of the remainders, since a remainder by zero is undefined.
// Hidden 4096 with 32 heads and 8 key-value heads passes (4096 % 32 and 32 % 8 are 0); with 30
// heads 4096 leaves 16, and the text names hidden_size 4096 and num_attention_heads 30.
std::optional<std::string> shape_fault(const AttentionShape& s) {
  if (s.heads == 0)
    return named_value("num_attention_heads", 0) + " with " + named_value("hidden_size", s.hidden);
  if (s.kv_heads == 0) {
    return named_value("num_key_value_heads", 0) + " with " +
           named_value("num_attention_heads", s.heads);
  }
  // With hidden_split false the hidden size is not tested at all, but the heads must still be a
  // multiple of the key-value heads.
  if (s.hidden_split && s.hidden % s.heads != 0) {
    return named_value("hidden_size", s.hidden) + " is not divisible by " +
           named_value("num_attention_heads", s.heads);
  }
  if (s.heads % s.kv_heads != 0) {
    return named_value("num_attention_heads", s.heads) + " is not divisible by " +
           named_value("num_key_value_heads", s.kv_heads);
  }
  return std::nullopt;
}

}  // namespace

// Each branch reduces its record to the same four values, so shape_fault needs no knowledge of the
// architecture; the prefix is joined only when there is something to report.
std::expected<void, CandleLlmError> check_attention_shape(const ModelArchConfig& config) {
  AttentionShape shape;
  const char* prefix = "";
  if (const auto* llama = std::get_if<LlamaConfig>(&config)) {
    shape = {llama->hidden_size, llama->num_attention_heads, llama->num_key_value_heads, true};
    prefix = "Llama::load failed: ";
  } else if (const auto* qwen2 = std::get_if<Qwen2Config>(&config)) {
    shape = {qwen2->hidden_size, qwen2->num_attention_heads, qwen2->num_key_value_heads, true};
    prefix = "qwen2::Model::new failed: ";
  } else {
    // The last branch takes for granted that the variant holds a MistralConfig. A further
    // alternative would make std::get throw here, so it needs its own branch above.
    const auto& mistral = std::get<MistralConfig>(config);
    // With an explicit head size the projections need not split the hidden size evenly.
    shape = {mistral.hidden_size, mistral.num_attention_heads, mistral.num_key_value_heads,
             !mistral.head_dim.has_value()};
    prefix = "mistral::Model::new failed: ";
  }
  if (auto fault = shape_fault(shape)) {
    return std::unexpected(CandleLlmError::model_load(prefix + *fault));
  }
  return {};
}

}  // namespace vornek::llm::torch_engine
