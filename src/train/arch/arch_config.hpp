#pragma once
// The model configurations of config.json: one record per architecture as the file holds it,
// completed into what that architecture's builder receives. `model_type` picks the record;
// keys a record does not list are skipped, and every failure of the reader ends with the line
// and column where it stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

//! The end-of-sequence id, or a list of them (possibly empty).
struct EosTokenIds : std::variant<std::uint32_t, std::vector<std::uint32_t>> {
  using variant::variant;
};

//! "llama3" (Llama 3 frequency scaling) or "default" (none).
enum class RopeScalingKind : std::uint8_t { Llama3, Default };

struct Llama3RopeScaling {
  float factor = 0;
  float low_freq_factor = 0;
  float high_freq_factor = 0;
  std::uint64_t original_max_position_embeddings = 0;
  RopeScalingKind rope_type = RopeScalingKind::Default;
};

//! The feed-forward activation `hidden_act` names; elu and leakyrelu carry their parameter.
struct ActivationKind {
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
    GeluPytorchTanh,
  };
  Kind kind = Kind::Silu;
  //! elu's alpha, leakyrelu's negative slope; 0 for the others.
  double parameter = 0;
  bool operator==(const ActivationKind&) const = default;
};

//! A Llama config.json as read.
struct LlamaHfConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::optional<std::uint64_t> num_key_value_heads;
  double rms_norm_eps = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint32_t> bos_token_id;
  std::optional<EosTokenIds> eos_token_id;
  std::optional<Llama3RopeScaling> rope_scaling;
  std::uint64_t max_position_embeddings = 0;
  std::optional<bool> tie_word_embeddings;
};

//! What the Llama builder receives: the key/value heads and the tying resolved.
struct LlamaModelConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  //! As given, else `num_attention_heads`.
  std::uint64_t num_key_value_heads = 0;
  double rms_norm_eps = 0;
  float rope_theta = 10000.0f;
  std::optional<std::uint32_t> bos_token_id;
  std::optional<EosTokenIds> eos_token_id;
  std::optional<Llama3RopeScaling> rope_scaling;
  std::uint64_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  //! Never read from the file.
  bool use_flash_attn = false;
};

//! A Qwen2 config.json as read.
struct Qwen2ConfigShim {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t max_position_embeddings = 0;
  std::optional<std::uint64_t> sliding_window;
  std::optional<std::uint64_t> max_window_layers;
  std::optional<bool> tie_word_embeddings;
  double rope_theta = 0;
  double rms_norm_eps = 0;
  std::optional<bool> use_sliding_window;
  std::optional<ActivationKind> hidden_act;
};

//! What the Qwen2 builder receives: every optional value resolved.
struct Qwen2ModelConfig {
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
  ActivationKind hidden_act;
};

//! A Mistral config.json as read, its defaults applied; the builder receives it unchanged.
struct MistralHfConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 32;
  std::optional<std::uint64_t> head_dim;
  std::uint64_t num_key_value_heads = 0;
  ActivationKind hidden_act;
  std::uint64_t max_position_embeddings = 0;
  double rms_norm_eps = 0;
  double rope_theta = 0;
  std::optional<std::uint64_t> sliding_window;
  bool use_flash_attn = false;
};

//! The configuration of the architecture `model_type` names, ready for its builder.
struct ArchConfig : std::variant<LlamaModelConfig, Qwen2ModelConfig, MistralHfConfig> {
  using variant::variant;
  using Llama = LlamaModelConfig;
  using Qwen2 = Qwen2ModelConfig;
  using Mistral = MistralHfConfig;
};

//! The records from a document's whole text (only white space after the value).
std::expected<LlamaHfConfig, codec::CodecError> read_llama_hf_config(std::string_view text);
std::expected<Qwen2ConfigShim, codec::CodecError> read_qwen2_config_shim(std::string_view text);
std::expected<MistralHfConfig, codec::CodecError> read_mistral_hf_config(std::string_view text);

//! The completions.
LlamaModelConfig complete_llama_config(LlamaHfConfig file);
Qwen2ModelConfig complete_qwen2_config(const Qwen2ConfigShim& file);

//! Picks the record by `model_type` (exactly "llama", "qwen2" or "mistral"), reads it from
//! `bytes` and completes it. Failures are ModelLoad: "unsupported model_type '{model_type}'
//! (wired: qwen2, llama, mistral)" before anything is read, "llama Config parse failed: ",
//! "qwen2 Config parse failed: " or "mistral Config parse failed: " before the reader's text.
std::expected<ArchConfig, TrainError> parse_arch_config(std::string_view model_type,
                                                        std::string_view bytes);

}  // namespace vornek::train
