// The configuration records by record-codec tables, and the probe that picks the architecture.

#include "llm/candle/model_config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <iterator>
#include <utility>

#include "codec/record.hpp"
#include "common/blocking_file.hpp"
#include "llm/arch_probe.hpp"

namespace vornek::llm::candle {

// The JSON carries no variant name, so the shape of the value decides: 2 reads as Single, [2, 5]
// as Multiple.
constexpr auto codec_enum(std::type_identity<EosTokenSpec>) {
  using namespace codec::fields;
  return untagged("EosTokenSpec", newtype_variant<std::uint32_t>("Single"),
                  newtype_variant<std::vector<std::uint32_t>>("Multiple"));
}

// These two names are the only ones mapped; another scaling type needs both an enumerator and a
// row here.
constexpr auto codec_enum(std::type_identity<RopeType>) {
  return codec::enumeration<RopeType>(
      "RopeType", {{"llama3", RopeType::Llama3}, {"default", RopeType::Default}});
}

// None of the five fields is optional or has a default here. It is the whole rope_scaling object
// that LlamaFileConfig may leave out.
constexpr auto codec_record(std::type_identity<RopeScalingConfig>) {
  using namespace codec::fields;
  using R = RopeScalingConfig;
  return record("RopeScalingConfig", field("factor", &R::factor),
                field("low_freq_factor", &R::low_freq_factor),
                field("high_freq_factor", &R::high_freq_factor),
                field("original_max_position_embeddings", &R::original_max_position_embeddings),
                field("rope_type", &R::rope_type));
}

namespace {

using Act = HiddenActivation::Kind;

// A row of the table that serves both directions. Reading looks a name up; writing takes the first
// row with the kind. Row order therefore matters for kinds with two names: "newgelu" reads as
// NewGelu but is written back as "gelu_new".
struct ActivationName {
  std::string_view name;
  Act kind;
};

// Every accepted name; the two with a parameter are accepted only as one-key objects.
constexpr std::array<ActivationName, 17> kActivationNames{{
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

// The kinds that carry a number. The reader and both writers ask this function, so they agree on
// which kinds take the object form; a new kind with a parameter must be added here.
bool has_parameter(Act kind) {
  return kind == Act::Elu || kind == Act::LeakyRelu;
}

// The list of names for "unknown variant" errors, in table order. It includes the second spellings
// and the two names that are accepted only as objects.
std::string activation_names() {
  std::array<std::string_view, kActivationNames.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kActivationNames[i].name;
  return codec::join_variant_names(names.data(), names.size());
}

// An exact, case-sensitive match, so "GELU" is not found. The pointer refers to the constant table
// and stays valid; null means the name is unknown.
const ActivationName* find_activation(std::string_view name) {
  for (const ActivationName& entry : kActivationNames) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// A bare name, or {"elu": alpha} / {"leakyrelu": slope}; a parameterless kind as an object
// takes null.
template <class R>
codec::Result codec_read(std::type_identity<HiddenActivation>, R& r, HiddenActivation& out,
                         codec::Token token) {
  using codec::CodecError;
  // The bare form, such as "silu".
  if (token == codec::Token::String) {
    auto value = r.scalar();
    if (!value) return codec::failure(value.error());
    const ActivationName* entry = find_activation(value->text);
    if (entry == nullptr) {
      return codec::failure(r.locate(CodecError::unknown_variant(value->text, activation_names())));
    }
    // A bare "elu" is a known name but lacks its number, so it gets a type error and not the
    // unknown-name one.
    if (has_parameter(entry->kind)) {
      return codec::failure(r.locate(CodecError::invalid_type("unit variant", "newtype variant")));
    }
    // The parameter has no meaning for these kinds; 0 keeps it at a fixed value.
    out = HiddenActivation{entry->kind, 0};
    return {};
  }
  if (token != codec::Token::Object) return codec::wrong_type(r, token, "string or map");
  if (auto begun = r.begin_object(); !begun) return begun;
  auto key = r.next_key();
  if (!key) return codec::failure(key.error());
  // An empty object names no activation.
  if (!*key) {
    return codec::failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  }
  const ActivationName* entry = find_activation(**key);
  if (entry == nullptr) {
    return codec::failure(r.locate(CodecError::unknown_variant(**key, activation_names())));
  }
  if (auto begun = r.begin_value(); !begun) return begun;
  // Filled as a local and copied to `out` only after the closing brace, so a failure on the way
  // leaves `out` as it was.
  HiddenActivation read{entry->kind, 0};
  if (has_parameter(entry->kind)) {
    if (auto done = codec::read(r, read.parameter); !done) return done;
  } else {
    // A kind without a parameter accepts {"relu": null} and nothing else as its value. The token
    // is peeked first so that a wrong one can be reported by its type.
    auto next = r.peek();
    if (!next) return codec::failure(next.error());
    if (*next != codec::Token::Null) return codec::wrong_type(r, *next, "unit variant");
    // Peeking did not consume the null; it must be read before the next key is asked for.
    if (auto null = r.scalar(); !null) return codec::failure(null.error());
  }
  // Exactly one key is allowed, so this call has to find the end of the object. {"elu": 1.0,
  // "relu": null} fails here although its first entry is valid.
  auto rest = r.next_key();
  if (!rest) return codec::failure(rest.error());
  if (*rest) {
    return codec::failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  }
  if (auto ended = r.end_object(); !ended) return ended;
  out = read;
  return {};
}

// Declared ahead of the config tables, which have fields of this type; the definitions follow
// after them.
void codec_write_text(std::string& out, const HiddenActivation& act);
codec::JsonValue codec_write_value(const HiddenActivation& act);

// The file's fields before the fallbacks are applied. Only rope_theta gets its default here,
// 10000; the absent optional fields stay empty so that with_llama_defaults() can derive them, some
// from other fields.
constexpr auto codec_record(std::type_identity<LlamaFileConfig>) {
  using namespace codec::fields;
  using C = LlamaFileConfig;
  return record(
      "LlamaConfig", field("hidden_size", &C::hidden_size),
      field("intermediate_size", &C::intermediate_size), field("vocab_size", &C::vocab_size),
      field("num_hidden_layers", &C::num_hidden_layers),
      field("num_attention_heads", &C::num_attention_heads),
      optional("num_key_value_heads", &C::num_key_value_heads),
      field("rms_norm_eps", &C::rms_norm_eps), defaulted("rope_theta", &C::rope_theta, 10000.0f),
      optional("bos_token_id", &C::bos_token_id), optional("eos_token_id", &C::eos_token_id),
      optional("rope_scaling", &C::rope_scaling),
      field("max_position_embeddings", &C::max_position_embeddings),
      optional("tie_word_embeddings", &C::tie_word_embeddings));
}

// Here num_key_value_heads and rope_theta have no fallback, unlike in the Llama table. The
// optional fields are resolved by with_qwen2_defaults(), since two of their fallbacks depend on
// other fields of the same file.
constexpr auto codec_record(std::type_identity<Qwen2ConfigShim>) {
  using namespace codec::fields;
  using C = Qwen2ConfigShim;
  return record("Qwen2ConfigShim", field("vocab_size", &C::vocab_size),
                field("hidden_size", &C::hidden_size),
                field("intermediate_size", &C::intermediate_size),
                field("num_hidden_layers", &C::num_hidden_layers),
                field("num_attention_heads", &C::num_attention_heads),
                field("num_key_value_heads", &C::num_key_value_heads),
                field("max_position_embeddings", &C::max_position_embeddings),
                optional("sliding_window", &C::sliding_window),
                optional("max_window_layers", &C::max_window_layers),
                optional("tie_word_embeddings", &C::tie_word_embeddings),
                field("rope_theta", &C::rope_theta), field("rms_norm_eps", &C::rms_norm_eps),
                optional("use_sliding_window", &C::use_sliding_window),
                optional("hidden_act", &C::hidden_act));
}

// The fallbacks here are constants, such as 32 attention heads, so the table applies them itself
// and no second step follows the read. An absent head_dim stays empty, and check_attention_shape()
// relies on that to tell an explicit head size from a derived one.
constexpr auto codec_record(std::type_identity<MistralConfig>) {
  using namespace codec::fields;
  using C = MistralConfig;
  return record(
      "Config", field("vocab_size", &C::vocab_size), field("hidden_size", &C::hidden_size),
      field("intermediate_size", &C::intermediate_size),
      field("num_hidden_layers", &C::num_hidden_layers),
      defaulted("num_attention_heads", &C::num_attention_heads, std::uint64_t{32}),
      optional("head_dim", &C::head_dim), field("num_key_value_heads", &C::num_key_value_heads),
      defaulted("hidden_act", &C::hidden_act, HiddenActivation{}),
      field("max_position_embeddings", &C::max_position_embeddings),
      field("rms_norm_eps", &C::rms_norm_eps), field("rope_theta", &C::rope_theta),
      optional("sliding_window", &C::sliding_window),
      defaulted("use_flash_attn", &C::use_flash_attn, false));
}

namespace {

// A record with a single field, so the end-of-sequence id can be read without the fields an
// architecture's own table requires.
struct EosProbe {
  std::optional<EosTokenSpec> eos_token_id;
};

constexpr auto codec_record(std::type_identity<EosProbe>) {
  using namespace codec::fields;
  return record("EosProbe", optional("eos_token_id", &EosProbe::eos_token_id));
}

}  // namespace

// Writes the same forms codec_read() accepts: a quoted name, or a one-key object for a kind with a
// parameter. Stops at the first row of the kind, or a kind with two names would be written twice.
// A kind with no row adds nothing to `out`, so each kind needs one.
void codec_write_text(std::string& out, const HiddenActivation& act) {
  for (const ActivationName& entry : kActivationNames) {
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

// The counterpart of codec_write_text() for a JSON value, choosing the name by the same first-row
// rule. A kind with no row gives null.
codec::JsonValue codec_write_value(const HiddenActivation& act) {
  for (const ActivationName& entry : kActivationNames) {
    if (entry.kind != act.kind) continue;
    if (has_parameter(act.kind)) return codec::JsonValue{{std::string(entry.name), act.parameter}};
    return codec::JsonValue(std::string(entry.name));
  }
  return nullptr;
}

// Reduces either form to one id: 2 gives 2, [7, 9] gives 7 and drops the 9, and an empty list
// gives none.
std::optional<std::uint32_t> EosTokenSpec::first() const {
  if (const auto* one = std::get_if<std::uint32_t>(this)) return *one;
  const auto& list = std::get<std::vector<std::uint32_t>>(*this);
  if (list.empty()) return std::nullopt;
  return list.front();
}

const char* arch_name(ModelArch arch) noexcept {
  switch (arch) {
    case ModelArch::Llama:
      return "Llama";
    case ModelArch::Qwen2:
      return "Qwen2";
    case ModelArch::Mistral:
      return "Mistral";
  }
  // Reached only by a value that is none of the enumerators above; the function still has to
  // return a string.
  return "Llama";
}

// The lambda is instantiated for each alternative, and std::visit needs one return type. A new
// architecture's config must therefore have a member of this name and the same type.
std::uint64_t ModelArchConfig::max_position_embeddings() const {
  return std::visit([](const auto& c) { return c.max_position_embeddings; },
                    static_cast<const variant&>(*this));
}

// Gives the fields as the file has them; probe_model_config_text() still has to pass them through
// with_llama_defaults().
std::expected<LlamaFileConfig, codec::CodecError> read_llama_file_config(std::string_view text) {
  return codec::from_text<LlamaFileConfig>(text);
}

std::expected<Qwen2ConfigShim, codec::CodecError> read_qwen2_config(std::string_view text) {
  return codec::from_text<Qwen2ConfigShim>(text);
}

std::expected<MistralConfig, codec::CodecError> read_mistral_config(std::string_view text) {
  return codec::from_text<MistralConfig>(text);
}

// Two kinds of "nothing" are kept apart: an error means that the text could not be read as the
// record, an empty optional that it was read but has no eos_token_id.
std::expected<std::optional<EosTokenSpec>, codec::CodecError> read_eos_probe(
    std::string_view text) {
  auto probe = codec::from_text<EosProbe>(text);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return std::move(probe->eos_token_id);
}

namespace {

// Turns the file's fields into the complete config. Taken by value so that the end-of-sequence
// spec, which may hold a list, can be moved out.
LlamaConfig with_llama_defaults(LlamaFileConfig file) {
  LlamaConfig c;
  c.hidden_size = file.hidden_size;
  c.intermediate_size = file.intermediate_size;
  c.vocab_size = file.vocab_size;
  c.num_hidden_layers = file.num_hidden_layers;
  c.num_attention_heads = file.num_attention_heads;
  // Without a key/value count each attention head has its own key and value: 32 heads give 32. The
  // count is then never zero unless the file says so or the head count itself is zero.
  c.num_key_value_heads = file.num_key_value_heads.value_or(file.num_attention_heads);
  c.rms_norm_eps = file.rms_norm_eps;
  c.rope_theta = file.rope_theta;
  c.bos_token_id = file.bos_token_id;
  c.eos_token_id = std::move(file.eos_token_id);
  c.rope_scaling = file.rope_scaling;
  c.max_position_embeddings = file.max_position_embeddings;
  c.tie_word_embeddings = file.tie_word_embeddings.value_or(false);
  // The file record has no such field, so this is fixed and not read from the config.
  c.use_flash_attn = false;
  return c;
}

// Resolves the shim's optional fields. The required ones are copied as they are, so a zero or
// mismatched head count passes through here and is caught only by check_attention_shape().
Qwen2Config with_qwen2_defaults(const Qwen2ConfigShim& shim) {
  Qwen2Config c;
  c.vocab_size = shim.vocab_size;
  c.hidden_size = shim.hidden_size;
  c.intermediate_size = shim.intermediate_size;
  c.num_hidden_layers = shim.num_hidden_layers;
  c.num_attention_heads = shim.num_attention_heads;
  c.num_key_value_heads = shim.num_key_value_heads;
  c.max_position_embeddings = shim.max_position_embeddings;
  // An absent window becomes the whole context: with max_position_embeddings 32768 the window is
  // 32768 too.
  c.sliding_window = shim.sliding_window.value_or(shim.max_position_embeddings);
  // Falls back to the layer count, so a 24-layer model gets 24.
  c.max_window_layers = shim.max_window_layers.value_or(shim.num_hidden_layers);
  c.tie_word_embeddings = shim.tie_word_embeddings.value_or(false);
  c.rope_theta = shim.rope_theta;
  c.rms_norm_eps = shim.rms_norm_eps;
  c.use_sliding_window = shim.use_sliding_window.value_or(false);
  c.hidden_act = shim.hidden_act.value_or(HiddenActivation{});
  return c;
}

// Wraps a config that needs no further defaults, or turns the codec's error into a model-load
// error behind `prefix`. The other two architectures cannot use it, as their file records must be
// converted first.
template <class T>
std::expected<ModelArchConfig, CandleLlmError> parsed_or(std::expected<T, codec::CodecError> read,
                                                         std::string_view prefix) {
  if (!read) {
    return std::unexpected(
        CandleLlmError::model_load(std::string(prefix) + read.error().message()));
  }
  return ModelArchConfig(std::move(*read));
}

}  // namespace

// Reads the text twice: once for model_type alone, then in full with the table that type selects.
// The head counts are not checked here; that is left to check_attention_shape().
std::expected<ModelArchConfig, CandleLlmError> probe_model_config_text(std::string_view text) {
  auto probe = ArchProbe::deserialize(text);
  if (!probe) {
    return std::unexpected(
        CandleLlmError::model_load("config.json arch probe failed: " + probe.error().message()));
  }
  // An absent model_type becomes an empty name, which matches no branch and ends in the
  // "unsupported" error with '' as the type.
  const std::string model_type = probe->model_type.value_or("");
  if (model_type == "llama") {
    auto file = read_llama_file_config(text);
    if (!file) {
      return std::unexpected(
          CandleLlmError::model_load("LlamaConfig parse failed: " + file.error().message()));
    }
    return ModelArchConfig(with_llama_defaults(std::move(*file)));
  }
  if (model_type == "qwen2") {
    auto shim = read_qwen2_config(text);
    if (!shim) {
      return std::unexpected(
          CandleLlmError::model_load("qwen2 Config parse failed: " + shim.error().message()));
    }
    return ModelArchConfig(with_qwen2_defaults(*shim));
  }
  // Mistral's table fills in its own defaults, so the record goes straight into the result.
  if (model_type == "mistral") {
    return parsed_or(read_mistral_config(text), "mistral Config parse failed: ");
  }
  // A different kind of error from the parse failures above: the text was readable, but no branch
  // takes its type. The list in the message is written by hand and must be extended along with the
  // branches.
  return std::unexpected(
      CandleLlmError::unsupported("candle safetensors path: model_type '" + model_type +
                                  "' not supported (wired: llama, qwen2, mistral)"));
}

namespace {

// The whole file as text, for the two probes that take a path. The file error is passed on as it
// is, since one of them reports it and the other drops it.
std::expected<std::string, common::FileError> config_text(const std::string& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<ModelArchConfig, CandleLlmError> probe_model_config(const std::string& path) {
  auto text = config_text(path);
  if (!text) {
    return std::unexpected(
        CandleLlmError::model_load("cannot read " + path + ": " + text.error().numbered()));
  }
  return probe_model_config_text(*text);
}

// A best-effort lookup: an unreadable file, text that does not parse, an absent id and an empty
// list all give none, and the caller cannot tell them apart. It does not look at model_type, so it
// also works for architectures the config probe rejects.
std::optional<std::uint32_t> probe_eos_token_id(const std::string& path) {
  auto text = config_text(path);
  if (!text) return std::nullopt;
  auto spec = read_eos_probe(*text);
  // The first test is for a failed read, the second for a record without the id; both must pass
  // before the double dereference below.
  if (!spec || !*spec) return std::nullopt;
  return (*spec)->first();
}

namespace {

// The few numbers the attention checks need, taken out of the three config types so that
// shape_fault() is written once.
struct AttentionShape {
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;
  std::uint64_t kv_heads = 0;
  bool hidden_split = true;  //!< the head size is the hidden size over the heads
};

// Builds pieces of the fault messages, such as "hidden_size 4096".
std::string named_value(std::string_view name, std::uint64_t value) {
  return std::string(name) + " " + std::to_string(value);
}

// Describes the first rule the shape breaks, or gives none. With hidden 4096, 32 heads and 8
// key/value heads both remainders are 0 and the shape passes; with 30 heads, 4096 % 30 is 16 and
// the hidden size is reported.
std::optional<std::string> shape_fault(const AttentionShape& s) {
  // Both zero tests must come before the remainders below, because an integer remainder by zero is
  // undefined behaviour.
  if (s.heads == 0)
    return named_value("num_attention_heads", 0) + " with " + named_value("hidden_size", s.hidden);
  if (s.kv_heads == 0) {
    return named_value("num_key_value_heads", 0) + " with " +
           named_value("num_attention_heads", s.heads);
  }
  // Skipped when the config gives its own head size, as the hidden size then need not be a
  // multiple of the head count.
  if (s.hidden_split && s.hidden % s.heads != 0) {
    return named_value("hidden_size", s.hidden) + " is not divisible by " +
           named_value("num_attention_heads", s.heads);
  }
  // Each key/value head serves an equal group of attention heads. This also rejects more key/value
  // heads than heads: 8 % 16 is 8, not 0.
  if (s.heads % s.kv_heads != 0) {
    return named_value("num_attention_heads", s.heads) + " is not divisible by " +
           named_value("num_key_value_heads", s.kv_heads);
  }
  return std::nullopt;
}

}  // namespace

// Checks the head counts of a parsed config and reports a bad one as a model-load error whose
// prefix names the architecture. Only the first fault is reported, so a config with two needs a
// second run to show the other.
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
    // The last branch assumes the one remaining alternative. If a fourth is added without a branch
    // of its own, std::get throws std::bad_variant_access here.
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

}  // namespace vornek::llm::candle
