#pragma once
// The records of a model repository's "config.json" that the safetensors engine reads: the
// architecture probe, the llama, qwen2 and mistral configurations with their defaults, and the
// end-of-sequence probe. Keys that a record does not list are skipped; every reader failure
// names its key or value and ends with the line and column where the reader stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "llm/candle/candle_error.hpp"

namespace vornek::llm::candle {

//! End-of-sequence ids as a configuration writes them: one id, or a list (possibly empty).
struct EosTokenSpec : std::variant<std::uint32_t, std::vector<std::uint32_t>> {
  using variant::variant;
  //! The one id, or the list's first; none for an empty list.
  std::optional<std::uint32_t> first() const;
};

enum class RopeType : std::uint8_t { Llama3, Default };

struct RopeScalingConfig {
  float factor = 0;
  float low_freq_factor = 0;
  float high_freq_factor = 0;
  std::uint64_t original_max_position_embeddings = 0;
  RopeType rope_type = RopeType::Default;
};

//! The activation of the feed-forward blocks; elu and leaky relu carry their parameter.
struct HiddenActivation {
  enum class Kind : std::uint8_t {
    Gelu,
    NewGelu,
    Relu,
    Relu2,
    Relu6,
    Silu,
    Sigmoid,
    HardSigmoid,
    Swiglu,
    Swish,
    Mish,
    HardSwish,
    Elu,
    LeakyRelu,
    GeluPytorchTanh
  };
  Kind kind = Kind::Silu;
  double parameter = 0;  //!< elu's alpha, leaky relu's negative slope
  bool operator==(const HiddenActivation&) const = default;
};

struct LlamaFileConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::optional<std::uint64_t> num_key_value_heads = {};
  double rms_norm_eps = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint32_t> bos_token_id = {};
  std::optional<EosTokenSpec> eos_token_id = {};
  std::optional<RopeScalingConfig> rope_scaling = {};
  std::uint64_t max_position_embeddings = 0;
  std::optional<bool> tie_word_embeddings = {};
};

//! A llama configuration with its defaults applied.
struct LlamaConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  double rms_norm_eps = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint32_t> bos_token_id = {};
  std::optional<EosTokenSpec> eos_token_id = {};
  std::optional<RopeScalingConfig> rope_scaling = {};
  std::uint64_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  bool use_flash_attn = false;
};

struct Qwen2ConfigShim {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t max_position_embeddings = 0;
  std::optional<std::uint64_t> sliding_window = {};
  std::optional<std::uint64_t> max_window_layers = {};
  std::optional<bool> tie_word_embeddings = {};
  double rope_theta = 0;
  double rms_norm_eps = 0;
  std::optional<bool> use_sliding_window = {};
  std::optional<HiddenActivation> hidden_act = {};
};

//! A qwen2 configuration with its defaults applied: no field left absent.
struct Qwen2Config {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t sliding_window = 0;
  std::uint64_t max_window_layers = 0;
  bool tie_word_embeddings = false;
  double rope_theta = 0;
  double rms_norm_eps = 0;
  bool use_sliding_window = false;
  HiddenActivation hidden_act;
};

//! The mistral configuration as read, with its table defaults.
struct MistralConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 32;
  std::optional<std::uint64_t> head_dim = {};
  std::uint64_t num_key_value_heads = 0;
  HiddenActivation hidden_act;
  std::uint64_t max_position_embeddings = 0;
  double rms_norm_eps = 0;
  double rope_theta = 0;
  std::optional<std::uint64_t> sliding_window = {};
  bool use_flash_attn = false;
};

enum class ModelArch : std::uint8_t { Llama, Qwen2, Mistral };

//! "Llama", "Qwen2" or "Mistral", as the load's log names them.
const char* arch_name(ModelArch arch) noexcept;

//! What probing gives: the architecture's configuration.
struct ModelArchConfig : std::variant<LlamaConfig, Qwen2Config, MistralConfig> {
  using variant::variant;
  ModelArch arch() const noexcept { return static_cast<ModelArch>(index()); }
  std::uint64_t max_position_embeddings() const;
};

//! The records, each from one document's whole text (only white space after the value).
std::expected<LlamaFileConfig, codec::CodecError> read_llama_file_config(std::string_view text);
std::expected<Qwen2ConfigShim, codec::CodecError> read_qwen2_config(std::string_view text);
std::expected<MistralConfig, codec::CodecError> read_mistral_config(std::string_view text);
//! The end-of-sequence probe's one key, "eos_token_id" (absent or null: none).
std::expected<std::optional<EosTokenSpec>, codec::CodecError> read_eos_probe(std::string_view text);

//! The configuration in the text of the file at `path` (the path is named in no text but the
//! read failure): the architecture from "model_type", then its record.
std::expected<ModelArchConfig, CandleLlmError> probe_model_config_text(std::string_view text);
//! Reads the file, then probe_model_config_text. Blocks on the read.
std::expected<ModelArchConfig, CandleLlmError> probe_model_config(const std::string& path);

//! The end-of-sequence id of the file at `path`: the single id or a list's first; none for
//! anything else, an unreadable file or a parse failure included (never an error). Blocks.
std::optional<std::uint32_t> probe_eos_token_id(const std::string& path);

//! The attention shape the model builds from: heads not zero, the hidden size divisible by them
//! and the heads by the key-value heads. Failure: ModelLoad with the architecture's constructor
//! prefix ("Llama::load failed: ", "qwen2::Model::new failed: ", "mistral::Model::new failed: ")
//! and a text naming the two values concerned. A division by zero or a mis-shaped projection
//! would follow otherwise.
std::expected<void, CandleLlmError> check_attention_shape(const ModelArchConfig& config);

}  // namespace vornek::llm::candle
