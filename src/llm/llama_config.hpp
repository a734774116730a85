#pragma once
// The llama family's configuration as a model repository's "config.json" holds it: the llama,
// qwen2 and mistral records with their defaults, their completion into what a model is built
// from, and the end-of-sequence probe. The inference engine and the trainer read the same
// records but have always named them and their counts differently in failure texts, so every
// reader takes the caller's dialect. Keys that a record does not list are skipped; every
// reader failure names its key or value and ends with the line and column where it stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "llm/model_family.hpp"

namespace vornek::llm {

//! Whose failure texts a reader gives. Engine: records "LlamaConfig", "Qwen2ConfigShim",
//! "Config", "RopeScalingConfig", "EosTokenSpec"; counts named "u64"; an activation of the
//! wrong type "expected string or map". Training: "LlamaHfConfig", "Qwen2ConfigShim",
//! "MistralHfConfig", "Llama3RopeScaling", "EosTokenIds"; counts named "usize"; an activation
//! of the wrong type a syntax failure "expected value". The parse-failure prefixes differ too
//! (read_arch_config).
enum class ConfigDialect : std::uint8_t { Engine, Training };

//! End-of-sequence ids as a configuration writes them: one id, or a list (possibly empty).
struct EosTokenSpec : std::variant<std::uint32_t, std::vector<std::uint32_t>> {
  using variant::variant;
  //! The one id, or the list's first; none for an empty list.
  std::optional<std::uint32_t> first() const;
};

//! "llama3" (Llama 3 frequency scaling) or "default" (none).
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
  using Kind = Activation;
  Kind kind = Kind::Silu;
  double parameter = 0;  //!< elu's alpha, leaky relu's negative slope; 0 for the others
  bool operator==(const HiddenActivation&) const = default;
};

//! A llama config.json as read.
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
  //! As given, else `num_attention_heads`.
  std::uint64_t num_key_value_heads = 0;
  double rms_norm_eps = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint32_t> bos_token_id = {};
  std::optional<EosTokenSpec> eos_token_id = {};
  std::optional<RopeScalingConfig> rope_scaling = {};
  std::uint64_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  //! Never read from the file.
  bool use_flash_attn = false;
};

//! A qwen2 config.json as read.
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
  //! As given, else `max_position_embeddings`.
  std::uint64_t sliding_window = 0;
  //! As given, else `num_hidden_layers`.
  std::uint64_t max_window_layers = 0;
  bool tie_word_embeddings = false;
  double rope_theta = 0;
  double rms_norm_eps = 0;
  bool use_sliding_window = false;
  //! As given, else silu.
  HiddenActivation hidden_act;
};

//! The mistral configuration as read, with its table defaults; models are built from it as is.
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

//! The configuration of the architecture `model_type` names, ready to build from.
struct ModelArchConfig : std::variant<LlamaConfig, Qwen2Config, MistralConfig> {
  using variant::variant;
  ModelArch arch() const noexcept { return static_cast<ModelArch>(index()); }
  std::uint64_t max_position_embeddings() const;
};

//! The records, each from one document's whole text (only white space after the value).
std::expected<LlamaFileConfig, codec::CodecError> read_llama_file_config(std::string_view text,
                                                                         ConfigDialect dialect);
std::expected<Qwen2ConfigShim, codec::CodecError> read_qwen2_config(std::string_view text,
                                                                    ConfigDialect dialect);
std::expected<MistralConfig, codec::CodecError> read_mistral_config(std::string_view text,
                                                                    ConfigDialect dialect);
//! The end-of-sequence probe's one key, "eos_token_id" (absent or null: none), in the engine's
//! texts (record "EosProbe").
std::expected<std::optional<EosTokenSpec>, codec::CodecError> read_eos_probe(std::string_view text);

//! The architecture of a `model_type`, exactly "llama", "qwen2" or "mistral"; none otherwise.
std::optional<ModelArch> arch_of_model_type(std::string_view model_type) noexcept;

//! The architecture's record read from `text` and completed. Failure: the dialect's prefix
//! before the reader's text — Engine "LlamaConfig parse failed: ", Training "llama Config parse
//! failed: "; both "qwen2 Config parse failed: " and "mistral Config parse failed: ".
std::expected<ModelArchConfig, std::string> read_arch_config(ModelArch arch, std::string_view text,
                                                             ConfigDialect dialect);

}  // namespace vornek::llm
