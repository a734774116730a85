// Reads arbitrary bytes as the config.json of a Llama, Qwen2 or Mistral repository, as training
// reads it and as the engine does (check_engine): the first byte picks the model_type (its value
// modulo 3), the rest is the file. None may crash, and:
// - a file that reads is the picked architecture's configuration, as that architecture's own
//   record reader reads it, completed: the values left out take what the header says (Llama's
//   key/value heads the attention heads, Qwen2's sliding window the maximum positions and its
//   last window layer the layer count, tying and sliding off, silu), flash attention stays off,
//   and an activation without a parameter carries 0;
// - a file that does not read fails as a ModelLoad error whose text is the architecture's
//   prefix before the reader's own, and the reader's ends with " at line L column C" of a place
//   inside the file.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "train/arch/arch_config.hpp"

namespace fuzz_arch_config {

namespace t = vornek::train;
namespace l = vornek::llm;

[[noreturn]] void broken() {
  __builtin_trap();
}

// Equal floating values, bit for bit (a value read twice is the same bits).
template <class F>
bool same(F a, F b) {
  if constexpr (sizeof(F) == 8) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  }
}

void check_activation(const l::HiddenActivation& act) {
  using Kind = l::Activation;
  if (act.kind > Kind::GeluPytorchTanh) broken();
  if (act.kind != Kind::Elu && act.kind != Kind::LeakyRelu && !same(act.parameter, 0.0)) broken();
}

void check_rope_scaling(const std::optional<l::RopeScalingConfig>& scaling) {
  if (!scaling) return;
  if (scaling->rope_type != l::RopeType::Llama3 && scaling->rope_type != l::RopeType::Default) {
    broken();
  }
}

void check_llama(std::string_view bytes, const l::LlamaConfig& c) {
  const auto file = l::read_llama_file_config(bytes, l::ConfigDialect::Training);
  if (!file) broken();
  if (c.hidden_size != file->hidden_size || c.intermediate_size != file->intermediate_size ||
      c.vocab_size != file->vocab_size || c.num_hidden_layers != file->num_hidden_layers ||
      c.num_attention_heads != file->num_attention_heads ||
      c.max_position_embeddings != file->max_position_embeddings ||
      !same(c.rms_norm_eps, file->rms_norm_eps) || !same(c.rope_theta, file->rope_theta) ||
      c.bos_token_id != file->bos_token_id || c.eos_token_id != file->eos_token_id ||
      c.rope_scaling.has_value() != file->rope_scaling.has_value()) {
    broken();
  }
  if (c.rope_scaling) {
    const l::RopeScalingConfig& given = *file->rope_scaling;
    if (!same(c.rope_scaling->factor, given.factor) ||
        !same(c.rope_scaling->low_freq_factor, given.low_freq_factor) ||
        !same(c.rope_scaling->high_freq_factor, given.high_freq_factor) ||
        c.rope_scaling->original_max_position_embeddings !=
            given.original_max_position_embeddings ||
        c.rope_scaling->rope_type != given.rope_type) {
      broken();
    }
  }
  if (c.num_key_value_heads != file->num_key_value_heads.value_or(file->num_attention_heads)) {
    broken();
  }
  if (c.tie_word_embeddings != file->tie_word_embeddings.value_or(false)) broken();
  if (c.use_flash_attn) broken();
  check_rope_scaling(c.rope_scaling);
}

void check_qwen2(std::string_view bytes, const l::Qwen2Config& c) {
  const auto file = l::read_qwen2_config(bytes, l::ConfigDialect::Training);
  if (!file) broken();
  if (c.vocab_size != file->vocab_size || c.hidden_size != file->hidden_size ||
      c.intermediate_size != file->intermediate_size ||
      c.num_hidden_layers != file->num_hidden_layers ||
      c.num_attention_heads != file->num_attention_heads ||
      c.num_key_value_heads != file->num_key_value_heads ||
      c.max_position_embeddings != file->max_position_embeddings ||
      !same(c.rope_theta, file->rope_theta) || !same(c.rms_norm_eps, file->rms_norm_eps)) {
    broken();
  }
  if (c.sliding_window != file->sliding_window.value_or(file->max_position_embeddings) ||
      c.max_window_layers != file->max_window_layers.value_or(file->num_hidden_layers) ||
      c.tie_word_embeddings != file->tie_word_embeddings.value_or(false) ||
      c.use_sliding_window != file->use_sliding_window.value_or(false) ||
      c.hidden_act != file->hidden_act.value_or(l::HiddenActivation{})) {
    broken();
  }
  check_activation(c.hidden_act);
}

void check_mistral(std::string_view bytes, const l::MistralConfig& c) {
  const auto file = l::read_mistral_config(bytes, l::ConfigDialect::Training);
  if (!file) broken();
  if (c.vocab_size != file->vocab_size || c.hidden_size != file->hidden_size ||
      c.intermediate_size != file->intermediate_size ||
      c.num_hidden_layers != file->num_hidden_layers ||
      c.num_attention_heads != file->num_attention_heads || c.head_dim != file->head_dim ||
      c.num_key_value_heads != file->num_key_value_heads || c.hidden_act != file->hidden_act ||
      c.max_position_embeddings != file->max_position_embeddings ||
      !same(c.rms_norm_eps, file->rms_norm_eps) || !same(c.rope_theta, file->rope_theta) ||
      c.sliding_window != file->sliding_window || c.use_flash_attn != file->use_flash_attn) {
    broken();
  }
  check_activation(c.hidden_act);
}

// The reader's failure for the same bytes must have a place inside them, spelled at the end of
// its text, and the configuration's failure must be the architecture's prefix before that text.
void check_failure(std::string_view model_type, std::string_view bytes,
                   const vornek::codec::CodecError& error, const t::TrainError& failure) {
  const auto& at = error.position();
  if (!at || at->line == 0) broken();
  std::size_t line = 1;
  std::size_t line_begin = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (line == at->line) break;
    ++line;
    line_begin = i + 1;
  }
  if (line != at->line) broken();
  const std::size_t line_end = std::min(bytes.find('\n', line_begin), bytes.size());
  if (at->column > line_end - line_begin) broken();
  const std::string text = error.message();
  const std::string suffix =
      " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
  if (!text.ends_with(suffix) || text.size() == suffix.size()) broken();
  if (failure.kind() != t::TrainError::Kind::ModelLoad) broken();
  if (failure.message() !=
      "model load failed: " + std::string(model_type) + " Config parse failed: " + text) {
    broken();
  }
}

// The engine reads the same file in its own dialect: the same files read, to the same values
// (checked against the training dialect's field readers as above), and a failure's text still
// ends at a place in the file. The end-of-sequence probe reads any bytes without a crash, and a
// list's first id is its first element.
void check_engine(std::string_view model_type, std::string_view bytes, bool training_read) {
  const auto config =
      l::read_arch_config(*l::arch_of_model_type(model_type), bytes, l::ConfigDialect::Engine);
  if (config.has_value() != training_read) broken();
  if (!config) {
    if (config.error().find(" at line ") == std::string::npos) broken();
  } else if (const auto* llama = std::get_if<l::LlamaConfig>(&*config)) {
    check_llama(bytes, *llama);
  } else if (const auto* qwen2 = std::get_if<l::Qwen2Config>(&*config)) {
    check_qwen2(bytes, *qwen2);
  } else {
    check_mistral(bytes, std::get<l::MistralConfig>(*config));
  }
  const auto eos = l::read_eos_probe(bytes);
  if (!eos || !*eos) return;
  const l::EosTokenSpec& spec = **eos;
  if (const auto* ids = std::get_if<std::vector<std::uint32_t>>(&spec)) {
    if (spec.first() != (ids->empty() ? std::nullopt : std::optional(ids->front()))) broken();
  } else if (spec.first() != std::get<std::uint32_t>(spec)) {
    broken();
  }
}

void run(std::string_view input) {
  if (input.empty()) return;
  constexpr std::string_view k_types[] = {"llama", "qwen2", "mistral"};
  const std::string_view model_type = k_types[static_cast<unsigned char>(input[0]) % 3];
  const std::string_view bytes = input.substr(1);
  const auto config = t::parse_arch_config(model_type, bytes);
  check_engine(model_type, bytes, config.has_value());
  if (!config) {
    if (model_type == "llama") {
      const auto file = l::read_llama_file_config(bytes, l::ConfigDialect::Training);
      if (file) broken();
      check_failure(model_type, bytes, file.error(), config.error());
    } else if (model_type == "qwen2") {
      const auto file = l::read_qwen2_config(bytes, l::ConfigDialect::Training);
      if (file) broken();
      check_failure(model_type, bytes, file.error(), config.error());
    } else {
      const auto file = l::read_mistral_config(bytes, l::ConfigDialect::Training);
      if (file) broken();
      check_failure(model_type, bytes, file.error(), config.error());
    }
    return;
  }
  if (const auto* llama = std::get_if<l::LlamaConfig>(&*config)) {
    if (model_type != "llama") broken();
    check_llama(bytes, *llama);
  } else if (const auto* qwen2 = std::get_if<l::Qwen2Config>(&*config)) {
    if (model_type != "qwen2") broken();
    check_qwen2(bytes, *qwen2);
  } else {
    if (model_type != "mistral") broken();
    check_mistral(bytes, std::get<l::MistralConfig>(*config));
  }
}

}  // namespace fuzz_arch_config

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_arch_config::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
