// The config.json records by record-codec tables, and the choice of the architecture.

#include "train/arch/arch_config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "codec/record.hpp"
#include "codec/usize.hpp"

namespace vornek::train {

constexpr auto codec_enum(std::type_identity<EosTokenIds>) {
  using namespace codec::fields;
  return untagged("EosTokenIds", newtype_variant<std::uint32_t>("Single"),
                  newtype_variant<std::vector<std::uint32_t>>("Multiple"));
}

constexpr auto codec_enum(std::type_identity<RopeScalingKind>) {
  return codec::enumeration<RopeScalingKind>(
      "RopeScalingKind",
      {{"llama3", RopeScalingKind::Llama3}, {"default", RopeScalingKind::Default}});
}

constexpr auto codec_record(std::type_identity<Llama3RopeScaling>) {
  using namespace codec::fields;
  using R = Llama3RopeScaling;
  return record("Llama3RopeScaling", field("factor", &R::factor),
                field("low_freq_factor", &R::low_freq_factor),
                field("high_freq_factor", &R::high_freq_factor),
                field("original_max_position_embeddings", &R::original_max_position_embeddings)
                    .as<codec::Usize>(),
                field("rope_type", &R::rope_type));
}

namespace {

using Act = ActivationKind::Kind;

struct ActivationName {
  std::string_view name;
  Act kind;
};

// Every accepted name in the order messages list them; the two kinds with a parameter are
// accepted only as one-key objects.
constexpr std::array<ActivationName, 17> k_activation_names{{
    {"gelu", Act::Gelu},
    {"gelu_new", Act::NewGelu},
    {"newgelu", Act::NewGelu},
    {"relu", Act::Relu},
    {"relu2", Act::Relu2},
    {"relu6", Act::Relu6},
    {"silu", Act::Silu},
    {"sigmoid", Act::Sigmoid},
    {"hardsigmoid", Act::HardSigmoid},
    {"swiglu", Act::Swiglu},
    {"swish", Act::Swish},
    {"mish", Act::Mish},
    {"hardswish", Act::HardSwish},
    {"elu", Act::Elu},
    {"leakyrelu", Act::LeakyRelu},
    {"gelu_pytorch_tanh", Act::GeluPytorchTanh},
    {"gelupytorchtanh", Act::GeluPytorchTanh},
}};

bool has_parameter(Act kind) {
  return kind == Act::Elu || kind == Act::LeakyRelu;
}

std::string activation_names() {
  std::array<std::string_view, k_activation_names.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = k_activation_names[i].name;
  return codec::join_variant_names(names.data(), names.size());
}

const ActivationName* find_activation(std::string_view name) {
  for (const ActivationName& entry : k_activation_names) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// A bare name, or a one-key object: {"elu": alpha}, {"leakyrelu": slope}, {"gelu": null}.
// Anything else is not a value this kind can start with.
template <class R>
codec::Result codec_read(std::type_identity<ActivationKind>, R& r, ActivationKind& out,
                         codec::Token token) {
  using codec::CodecError;
  if (token == codec::Token::String) {
    auto value = r.scalar();
    if (!value) return codec::failure(value.error());
    const ActivationName* entry = find_activation(value->text);
    if (entry == nullptr) {
      return codec::failure(r.locate(CodecError::unknown_variant(value->text, activation_names())));
    }
    if (has_parameter(entry->kind)) {
      return codec::failure(r.locate(CodecError::invalid_type("unit variant", "newtype variant")));
    }
    out = ActivationKind{entry->kind, 0};
    return {};
  }
  if (token != codec::Token::Object) {
    return codec::failure(r.locate(CodecError::syntax(CodecError::Kind::ExpectedValue)));
  }
  if (auto begun = r.begin_object(); !begun) return begun;
  auto key = r.next_key();
  if (!key) return codec::failure(key.error());
  if (!*key) {
    return codec::failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  }
  const ActivationName* entry = find_activation(**key);
  if (entry == nullptr) {
    return codec::failure(r.locate(CodecError::unknown_variant(**key, activation_names())));
  }
  if (auto begun = r.begin_value(); !begun) return begun;
  ActivationKind read{entry->kind, 0};
  if (has_parameter(entry->kind)) {
    if (auto done = codec::read(r, read.parameter); !done) return done;
  } else {
    auto next = r.peek();
    if (!next) return codec::failure(next.error());
    if (*next != codec::Token::Null) return codec::wrong_type(r, *next, "unit");
    if (auto null = r.scalar(); !null) return codec::failure(null.error());
  }
  auto rest = r.next_key();
  if (!rest) return codec::failure(rest.error());
  if (*rest) {
    return codec::failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  }
  if (auto ended = r.end_object(); !ended) return ended;
  out = read;
  return {};
}

// The configurations are only read; these complete the custom kind's contract.
void codec_write_text(std::string& out, const ActivationKind& act) {
  for (const ActivationName& entry : k_activation_names) {
    if (entry.kind != act.kind) continue;
    if (has_parameter(act.kind)) {
      out += "{\"" + std::string(entry.name) + "\":";
      codec::write_text(out, act.parameter);
      out += "}";
    } else {
      out += "\"" + std::string(entry.name) + "\"";
    }
    return;
  }
}

codec::JsonValue codec_write_value(const ActivationKind& act) {
  for (const ActivationName& entry : k_activation_names) {
    if (entry.kind != act.kind) continue;
    if (has_parameter(act.kind)) return codec::JsonValue{{std::string(entry.name), act.parameter}};
    return codec::JsonValue(std::string(entry.name));
  }
  return nullptr;
}

// An optional count: null or a count whose failures name it "usize", as every count of these
// files does. Outside the anonymous namespace, so that the codec finds its functions.
struct OptionalCount {
  std::optional<std::uint64_t> value;
};

template <class R>
codec::Result codec_read(std::type_identity<OptionalCount>, R& r, OptionalCount& out,
                         codec::Token token) {
  if (token == codec::Token::Null) {
    if (auto null = r.scalar(); !null) return codec::failure(null.error());
    out.value.reset();
    return {};
  }
  codec::Usize count;
  if (auto done = codec::read(r, count); !done) return done;
  out.value = count.value;
  return {};
}

void codec_write_text(std::string& out, const OptionalCount& count) {
  if (count.value) {
    codec::write_text(out, codec::Usize{*count.value});
  } else {
    out += "null";
  }
}

codec::JsonValue codec_write_value(const OptionalCount& count) {
  if (count.value) return codec::JsonValue(*count.value);
  return nullptr;
}

constexpr auto codec_record(std::type_identity<LlamaHfConfig>) {
  using namespace codec::fields;
  using C = LlamaHfConfig;
  return record(
      "LlamaHfConfig", field("hidden_size", &C::hidden_size).as<codec::Usize>(),
      field("intermediate_size", &C::intermediate_size).as<codec::Usize>(),
      field("vocab_size", &C::vocab_size).as<codec::Usize>(),
      field("num_hidden_layers", &C::num_hidden_layers).as<codec::Usize>(),
      field("num_attention_heads", &C::num_attention_heads).as<codec::Usize>(),
      optional("num_key_value_heads", &C::num_key_value_heads).as<OptionalCount>(),
      field("rms_norm_eps", &C::rms_norm_eps), defaulted("rope_theta", &C::rope_theta, 10000.0f),
      optional("bos_token_id", &C::bos_token_id), optional("eos_token_id", &C::eos_token_id),
      optional("rope_scaling", &C::rope_scaling),
      field("max_position_embeddings", &C::max_position_embeddings).as<codec::Usize>(),
      optional("tie_word_embeddings", &C::tie_word_embeddings));
}

constexpr auto codec_record(std::type_identity<Qwen2ConfigShim>) {
  using namespace codec::fields;
  using C = Qwen2ConfigShim;
  return record("Qwen2ConfigShim", field("vocab_size", &C::vocab_size).as<codec::Usize>(),
                field("hidden_size", &C::hidden_size).as<codec::Usize>(),
                field("intermediate_size", &C::intermediate_size).as<codec::Usize>(),
                field("num_hidden_layers", &C::num_hidden_layers).as<codec::Usize>(),
                field("num_attention_heads", &C::num_attention_heads).as<codec::Usize>(),
                field("num_key_value_heads", &C::num_key_value_heads).as<codec::Usize>(),
                field("max_position_embeddings", &C::max_position_embeddings).as<codec::Usize>(),
                optional("sliding_window", &C::sliding_window).as<OptionalCount>(),
                optional("max_window_layers", &C::max_window_layers).as<OptionalCount>(),
                optional("tie_word_embeddings", &C::tie_word_embeddings),
                field("rope_theta", &C::rope_theta), field("rms_norm_eps", &C::rms_norm_eps),
                optional("use_sliding_window", &C::use_sliding_window),
                optional("hidden_act", &C::hidden_act));
}

constexpr auto codec_record(std::type_identity<MistralHfConfig>) {
  using namespace codec::fields;
  using C = MistralHfConfig;
  return record("MistralHfConfig", field("vocab_size", &C::vocab_size).as<codec::Usize>(),
                field("hidden_size", &C::hidden_size).as<codec::Usize>(),
                field("intermediate_size", &C::intermediate_size).as<codec::Usize>(),
                field("num_hidden_layers", &C::num_hidden_layers).as<codec::Usize>(),
                defaulted("num_attention_heads", &C::num_attention_heads, std::uint64_t{32})
                    .as<codec::Usize>(),
                optional("head_dim", &C::head_dim).as<OptionalCount>(),
                field("num_key_value_heads", &C::num_key_value_heads).as<codec::Usize>(),
                defaulted("hidden_act", &C::hidden_act, ActivationKind{}),
                field("max_position_embeddings", &C::max_position_embeddings).as<codec::Usize>(),
                field("rms_norm_eps", &C::rms_norm_eps), field("rope_theta", &C::rope_theta),
                optional("sliding_window", &C::sliding_window).as<OptionalCount>(),
                defaulted("use_flash_attn", &C::use_flash_attn, false));
}

std::expected<LlamaHfConfig, codec::CodecError> read_llama_hf_config(std::string_view text) {
  return codec::from_text<LlamaHfConfig>(text);
}

std::expected<Qwen2ConfigShim, codec::CodecError> read_qwen2_config_shim(std::string_view text) {
  return codec::from_text<Qwen2ConfigShim>(text);
}

std::expected<MistralHfConfig, codec::CodecError> read_mistral_hf_config(std::string_view text) {
  return codec::from_text<MistralHfConfig>(text);
}

LlamaModelConfig complete_llama_config(LlamaHfConfig file) {
  LlamaModelConfig c;
  c.hidden_size = file.hidden_size;
  c.intermediate_size = file.intermediate_size;
  c.vocab_size = file.vocab_size;
  c.num_hidden_layers = file.num_hidden_layers;
  c.num_attention_heads = file.num_attention_heads;
  c.num_key_value_heads = file.num_key_value_heads.value_or(file.num_attention_heads);
  c.rms_norm_eps = file.rms_norm_eps;
  c.rope_theta = file.rope_theta;
  c.bos_token_id = file.bos_token_id;
  c.eos_token_id = std::move(file.eos_token_id);
  c.rope_scaling = file.rope_scaling;
  c.max_position_embeddings = file.max_position_embeddings;
  c.tie_word_embeddings = file.tie_word_embeddings.value_or(false);
  c.use_flash_attn = false;
  return c;
}

Qwen2ModelConfig complete_qwen2_config(const Qwen2ConfigShim& file) {
  Qwen2ModelConfig c;
  c.vocab_size = file.vocab_size;
  c.hidden_size = file.hidden_size;
  c.intermediate_size = file.intermediate_size;
  c.num_hidden_layers = file.num_hidden_layers;
  c.num_attention_heads = file.num_attention_heads;
  c.num_key_value_heads = file.num_key_value_heads;
  c.max_position_embeddings = file.max_position_embeddings;
  c.sliding_window = file.sliding_window.value_or(file.max_position_embeddings);
  c.max_window_layers = file.max_window_layers.value_or(file.num_hidden_layers);
  c.tie_word_embeddings = file.tie_word_embeddings.value_or(false);
  c.rope_theta = file.rope_theta;
  c.rms_norm_eps = file.rms_norm_eps;
  c.use_sliding_window = file.use_sliding_window.value_or(false);
  c.hidden_act = file.hidden_act.value_or(ActivationKind{});
  return c;
}

namespace {

TrainError parse_failure(std::string_view arch, const codec::CodecError& error) {
  return TrainError::model_load(std::string(arch) + " Config parse failed: " + error.message());
}

}  // namespace

std::expected<ArchConfig, TrainError> parse_arch_config(std::string_view model_type,
                                                        std::string_view bytes) {
  if (model_type == "llama") {
    auto file = read_llama_hf_config(bytes);
    if (!file) return std::unexpected(parse_failure("llama", file.error()));
    return ArchConfig(complete_llama_config(std::move(*file)));
  }
  if (model_type == "qwen2") {
    auto file = read_qwen2_config_shim(bytes);
    if (!file) return std::unexpected(parse_failure("qwen2", file.error()));
    return ArchConfig(complete_qwen2_config(*file));
  }
  if (model_type == "mistral") {
    auto file = read_mistral_hf_config(bytes);
    if (!file) return std::unexpected(parse_failure("mistral", file.error()));
    return ArchConfig(std::move(*file));
  }
  return std::unexpected(TrainError::model_load(
      "unsupported model_type '" + std::string(model_type) + "' (wired: qwen2, llama, mistral)"));
}

}  // namespace vornek::train
