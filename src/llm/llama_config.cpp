// The configuration records by record-codec tables, one table per record for both dialects:
// a dialect is a table of texts (record names, the count kind, the activation's failures) that
// the tables and the activation reader consult.

#include "llm/llama_config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "codec/record.hpp"
#include "codec/usize.hpp"

namespace vornek::llm {

// The enumeration's name is in no message, so the dialects share it.
constexpr auto codec_enum(std::type_identity<RopeType>) {
  // These two texts are the values listed for rope_type; the RopeScalingConfig table reaches this
  // enumeration through its plain field, without a dialect.
  return codec::enumeration<RopeType>(
      "RopeType", {{"llama3", RopeType::Llama3}, {"default", RopeType::Default}});
}

// The dialects and the kinds that read in them, apart from the shared names.
namespace dialects {

// The readers' texts per dialect (see ConfigDialect).
struct EngineTexts {
  // The five names here are handed to record() and untagged() as the names of the records and of
  // the sum, while the struct that is filled stays the same in both dialects.
  static constexpr std::string_view kLlama = "LlamaConfig";
  static constexpr std::string_view kQwen2 = "Qwen2ConfigShim";
  static constexpr std::string_view kMistral = "Config";
  static constexpr std::string_view kRopeScaling = "RopeScalingConfig";
  static constexpr std::string_view kEosTokens = "EosTokenSpec";
  // False leaves each count field to be read as its own member type; true makes count and
  // optional_count wrap it.
  static constexpr bool kUsizeCounts = false;
  //! What a parameterless activation given as {"name": value} expects instead of the value.
  static constexpr std::string_view kActivationUnit = "unit variant";
  //! An activation neither string nor object: a syntax failure, or "expected string or map".
  static constexpr bool kActivationSyntaxFailure = false;
  // Only the Llama prefix depends on the dialect; parse_failure_prefix uses one text per
  // architecture for the other two.
  static constexpr std::string_view kLlamaParseFailure = "LlamaConfig parse failed: ";
};

// Must declare the same constants as EngineTexts: the tables and the activation reader name them
// through D and are instantiated with both structs.
struct TrainingTexts {
  static constexpr std::string_view kLlama = "LlamaHfConfig";
  static constexpr std::string_view kQwen2 = "Qwen2ConfigShim";
  static constexpr std::string_view kMistral = "MistralHfConfig";
  static constexpr std::string_view kRopeScaling = "Llama3RopeScaling";
  static constexpr std::string_view kEosTokens = "EosTokenIds";
  static constexpr bool kUsizeCounts = true;
  static constexpr std::string_view kActivationUnit = "unit";
  static constexpr bool kActivationSyntaxFailure = true;
  static constexpr std::string_view kLlamaParseFailure = "llama Config parse failed: ";
};

// A record or sum read by dialect D's table: the shared struct under D's names. Outside an
// anonymous namespace, as every kind below, so that the codec finds its functions beside it.
template <class T, class D>
struct Dialected : T {};

// A member read in dialect D's texts: the `.as` kind of a field whose type nests a record, a
// sum or an activation.
template <class T, class D>
struct InDialect {
  // Holds the complete member type. For an optional member T is the std::optional itself, and the
  // overload for optionals deals with null before the inner type is read.
  T value;
};

// An optional count whose failures name it "usize": null, or a count.
struct OptionalCount {
  std::optional<std::uint64_t> value;
};

// For count members that are not optional. The choice is made at compile time, so the unwrapped
// dialect gets back the very field it passed in.
template <class D, class F>
constexpr auto count(F f) {
  if constexpr (D::kUsizeCounts) {
    return f.template as<codec::Usize>();
  } else {
    return f;
  }
}

// Separate from count because these members are std::optional: codec::Usize alone holds a number,
// while OptionalCount also stands for null.
template <class D, class F>
constexpr auto optional_count(F f) {
  if constexpr (D::kUsizeCounts) {
    return f.template as<OptionalCount>();
  } else {
    return f;
  }
}

// Takes the member type M from the field, so a table names only the dialect. For a member of type
// std::optional<EosTokenSpec>, as in EosProbe, the field is read as
// InDialect<std::optional<EosTokenSpec>, D>.
template <class D, class C, class M, class Default>
constexpr auto in_dialect(codec::Field<C, M, Default> f) {
  return f.template as<InDialect<M, D>>();
}

// No tag in the JSON names the variant; the shape of the value decides. A lone number such as 2
// fits Single, and a list such as [2, 3] fits Multiple.
template <class D>
constexpr auto codec_enum(std::type_identity<Dialected<EosTokenSpec, D>>) {
  using namespace codec::fields;
  return untagged(D::kEosTokens, newtype_variant<std::uint32_t>("Single"),
                  newtype_variant<std::vector<std::uint32_t>>("Multiple"));
}

template <class D>
constexpr auto codec_record(std::type_identity<Dialected<RopeScalingConfig, D>>) {
  using namespace codec::fields;
  using R = RopeScalingConfig;
  return record(
      D::kRopeScaling, field("factor", &R::factor), field("low_freq_factor", &R::low_freq_factor),
      field("high_freq_factor", &R::high_freq_factor),
      count<D>(field("original_max_position_embeddings", &R::original_max_position_embeddings)),
      field("rope_type", &R::rope_type));
}

// Defaults are split over two places. A constant one, such as 10000 for rope_theta, sits in this
// table; num_key_value_heads and tie_word_embeddings stay optional here and get their fallbacks in
// complete_llama_config.
template <class D>
constexpr auto codec_record(std::type_identity<Dialected<LlamaFileConfig, D>>) {
  using namespace codec::fields;
  using C = LlamaFileConfig;
  return record(D::kLlama, count<D>(field("hidden_size", &C::hidden_size)),
                count<D>(field("intermediate_size", &C::intermediate_size)),
                count<D>(field("vocab_size", &C::vocab_size)),
                count<D>(field("num_hidden_layers", &C::num_hidden_layers)),
                count<D>(field("num_attention_heads", &C::num_attention_heads)),
                optional_count<D>(optional("num_key_value_heads", &C::num_key_value_heads)),
                field("rms_norm_eps", &C::rms_norm_eps),
                defaulted("rope_theta", &C::rope_theta, 10000.0f),
                optional("bos_token_id", &C::bos_token_id),
                in_dialect<D>(optional("eos_token_id", &C::eos_token_id)),
                in_dialect<D>(optional("rope_scaling", &C::rope_scaling)),
                count<D>(field("max_position_embeddings", &C::max_position_embeddings)),
                optional("tie_word_embeddings", &C::tie_word_embeddings));
}

// Unlike in the Llama table, num_key_value_heads and rope_theta have no default here. The optional
// members are resolved later by complete_qwen2_config, some of them from other fields.
template <class D>
constexpr auto codec_record(std::type_identity<Dialected<Qwen2ConfigShim, D>>) {
  using namespace codec::fields;
  using C = Qwen2ConfigShim;
  return record(D::kQwen2, count<D>(field("vocab_size", &C::vocab_size)),
                count<D>(field("hidden_size", &C::hidden_size)),
                count<D>(field("intermediate_size", &C::intermediate_size)),
                count<D>(field("num_hidden_layers", &C::num_hidden_layers)),
                count<D>(field("num_attention_heads", &C::num_attention_heads)),
                count<D>(field("num_key_value_heads", &C::num_key_value_heads)),
                count<D>(field("max_position_embeddings", &C::max_position_embeddings)),
                optional_count<D>(optional("sliding_window", &C::sliding_window)),
                optional_count<D>(optional("max_window_layers", &C::max_window_layers)),
                optional("tie_word_embeddings", &C::tie_word_embeddings),
                field("rope_theta", &C::rope_theta), field("rms_norm_eps", &C::rms_norm_eps),
                optional("use_sliding_window", &C::use_sliding_window),
                in_dialect<D>(optional("hidden_act", &C::hidden_act)));
}

// Mistral has no completion step: read_completed returns what this table reads. So the defaults
// for num_attention_heads, hidden_act and use_flash_attn must be given here, and head_dim and
// sliding_window reach the caller still optional.
template <class D>
constexpr auto codec_record(std::type_identity<Dialected<MistralConfig, D>>) {
  using namespace codec::fields;
  using C = MistralConfig;
  return record(
      D::kMistral, count<D>(field("vocab_size", &C::vocab_size)),
      count<D>(field("hidden_size", &C::hidden_size)),
      count<D>(field("intermediate_size", &C::intermediate_size)),
      count<D>(field("num_hidden_layers", &C::num_hidden_layers)),
      count<D>(defaulted("num_attention_heads", &C::num_attention_heads, std::uint64_t{32})),
      optional_count<D>(optional("head_dim", &C::head_dim)),
      count<D>(field("num_key_value_heads", &C::num_key_value_heads)),
      in_dialect<D>(defaulted("hidden_act", &C::hidden_act, HiddenActivation{})),
      count<D>(field("max_position_embeddings", &C::max_position_embeddings)),
      field("rms_norm_eps", &C::rms_norm_eps), field("rope_theta", &C::rope_theta),
      optional_count<D>(optional("sliding_window", &C::sliding_window)),
      defaulted("use_flash_attn", &C::use_flash_attn, false));
}

namespace {

using Act = Activation;

// One kind may have several names. The order of the entries matters twice: messages list the names
// in it, and activation_name writes a kind back under its first entry. The array's size must grow
// with the entries, since a surplus slot would hold an empty name that lookups accept.
struct ActivationName {
  std::string_view name;
  Act kind;
};

// Every accepted name in the order messages list them; the two kinds with a parameter are
// accepted only as one-key objects.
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

// Decides the form for reading and writing alike. A new kind with a parameter must be added here,
// or the reader would demand null for it and the writers would drop its parameter.
bool has_parameter(Act kind) {
  return kind == Act::Elu || kind == Act::LeakyRelu;
}

// Called only to build the text of an unknown-name failure. The views point into the constant
// table, so nothing is copied before the join.
std::string activation_names() {
  std::array<std::string_view, kActivationNames.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kActivationNames[i].name;
  return codec::join_variant_names(names.data(), names.size());
}

// The match is exact, including letter case, so "GELU" is not found. The pointer refers to the
// constant table and stays valid; null means the name is unknown.
const ActivationName* find_activation(std::string_view name) {
  for (const ActivationName& entry : kActivationNames) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// A parameterless kind given as an object takes null only.
template <class D, class R>
codec::Result read_unit_value(R& r) {
  auto next = r.peek();
  if (!next) return codec::failure(next.error());
  // {"gelu": 1} fails here, expecting "unit variant" in the engine dialect and "unit" in the
  // training one.
  if (*next != codec::Token::Null) return codec::wrong_type(r, *next, D::kActivationUnit);
  if (auto null = r.scalar(); !null) return codec::failure(null.error());
  return {};
}

}  // namespace

// A bare name, or a one-key object: {"elu": alpha}, {"leakyrelu": slope}, {"gelu": null}.
template <class D, class R>
codec::Result read_activation(R& r, HiddenActivation& out, codec::Token token) {
  using codec::CodecError;
  if (token == codec::Token::String) {
    auto value = r.scalar();
    if (!value) return codec::failure(value.error());
    const ActivationName* entry = find_activation(value->text);
    if (entry == nullptr) {
      return codec::failure(r.locate(CodecError::unknown_variant(value->text, activation_names())));
    }
    // "elu" is a known name, but a bare string has no place for its parameter, so it is refused
    // rather than given an assumed one.
    if (has_parameter(entry->kind)) {
      return codec::failure(r.locate(CodecError::invalid_type("unit variant", "newtype variant")));
    }
    out = HiddenActivation{entry->kind, 0};
    return {};
  }
  if (token != codec::Token::Object) {
    // For a value such as 5 or true the training dialect reports a syntax failure, while the
    // engine dialect reports the wrong type and names what it expected.
    if constexpr (D::kActivationSyntaxFailure) {
      return codec::failure(r.locate(CodecError::syntax(CodecError::Kind::ExpectedValue)));
    } else {
      return codec::wrong_type(r, token, "string or map");
    }
  }
  if (auto begun = r.begin_object(); !begun) return begun;
  auto key = r.next_key();
  if (!key) return codec::failure(key.error());
  // No first key means the object is empty: {} names no activation and fails with the same message
  // as an object with too many keys.
  if (!*key) {
    return codec::failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  }
  const ActivationName* entry = find_activation(**key);
  if (entry == nullptr) {
    return codec::failure(r.locate(CodecError::unknown_variant(**key, activation_names())));
  }
  if (auto begun = r.begin_value(); !begun) return begun;
  // Filled in a local and copied to out only after the object has ended, so a failure part way
  // leaves out untouched. The parameter stays 0 for kinds that have none.
  HiddenActivation read{entry->kind, 0};
  // Both branches consume the value, which has to happen before the next key is asked for.
  auto value = has_parameter(entry->kind) ? codec::read(r, read.parameter) : read_unit_value<D>(r);
  if (!value) return value;
  // Looks for a second key, so {"elu": 1.0, "relu": null} is refused instead of silently taking
  // the first entry.
  auto rest = r.next_key();
  if (!rest) return codec::failure(rest.error());
  if (*rest) {
    return codec::failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  }
  if (auto ended = r.end_object(); !ended) return ended;
  out = read;
  return {};
}

// More specialised than the general InDialect overload below, so it wins for activations. They
// have no record table, and the general one would look for a table of Dialected<HiddenActivation,
// D>.
template <class R, class D>
codec::Result codec_read(std::type_identity<InDialect<HiddenActivation, D>>, R& r,
                         InDialect<HiddenActivation, D>& out, codec::Token token) {
  return read_activation<D>(r, out.value, token);
}

// A nested record or sum: read by the dialect's table.
template <class R, class T, class D>
codec::Result codec_read(std::type_identity<InDialect<T, D>>, R& r, InDialect<T, D>& out,
                         codec::Token) {
  // Dialected adds no members, only a type that selects the table, so its base part is the whole
  // value and can be moved out through the cast.
  Dialected<T, D> held{};
  if (auto done = codec::read(r, held); !done) return done;
  out.value = std::move(static_cast<T&>(held));
  return {};
}

template <class R, class T, class D>
codec::Result codec_read(std::type_identity<InDialect<std::optional<T>, D>>, R& r,
                         InDialect<std::optional<T>, D>& out, codec::Token token) {
  // Null empties the member, but its token must still be consumed. Any other value is read as
  // InDialect<T, D>, which picks the activation overload or the general one.
  if (token == codec::Token::Null) {
    if (auto null = r.scalar(); !null) return codec::failure(null.error());
    out.value.reset();
    return {};
  }
  InDialect<T, D> held{};
  if (auto done = codec::read(r, held); !done) return done;
  out.value = std::move(held.value);
  return {};
}

template <class R>
codec::Result codec_read(std::type_identity<OptionalCount>, R& r, OptionalCount& out,
                         codec::Token token) {
  // Null leaves the count empty, so a null num_key_value_heads ends up as num_attention_heads once
  // complete_llama_config has run.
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

// The configurations are only read; the writers complete the custom kinds' contract.
std::string_view activation_name(Act kind) {
  // The first entry of a kind wins: NewGelu is written as "gelu_new" and GeluPytorchTanh as
  // "gelu_pytorch_tanh", whichever spelling was read.
  for (const ActivationName& entry : kActivationNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "silu";  // every kind has a name
}

// Writes the forms that read_activation accepts: a quoted name, or a one-key object for a kind
// with a parameter. The names need no escaping because they come from the table, which holds only
// letters, digits and underscores.
void write_activation(std::string& out, const HiddenActivation& act) {
  const std::string name(activation_name(act.kind));
  if (!has_parameter(act.kind)) {
    out += "\"" + name + "\"";
    return;
  }
  out += "{\"" + name + "\":";
  codec::write_text(out, act.parameter);
  out += "}";
}

codec::JsonValue activation_value(const HiddenActivation& act) {
  const std::string name(activation_name(act.kind));
  // The double braces make an object with one pair, the counterpart of the text form above.
  if (has_parameter(act.kind)) return codec::JsonValue{{name, act.parameter}};
  return codec::JsonValue(name);
}

template <class T, class D>
void codec_write_text(std::string& out, const InDialect<T, D>& in) {
  // The activation test comes first, as that kind has no table. An optional is recognised by
  // has_value, unwrapped and passed back in, so an optional activation reaches the first branch on
  // the second pass.
  if constexpr (std::is_same_v<T, HiddenActivation>) {
    write_activation(out, in.value);
  } else if constexpr (requires { in.value.has_value(); }) {
    if (!in.value) {
      out += "null";
      return;
    }
    codec_write_text(out, InDialect<typename T::value_type, D>{*in.value});
  } else {
    // Aggregate initialisation copies the value into the base part of Dialected, which brings back
    // the dialect's table for writing.
    codec::write_text(out, Dialected<T, D>{in.value});
  }
}

// The same three cases as codec_write_text, in the same order; a change to one belongs in the
// other.
template <class T, class D>
codec::JsonValue codec_write_value(const InDialect<T, D>& in) {
  if constexpr (std::is_same_v<T, HiddenActivation>) {
    return activation_value(in.value);
  } else if constexpr (requires { in.value.has_value(); }) {
    if (!in.value) return nullptr;
    return codec_write_value(InDialect<typename T::value_type, D>{*in.value});
  } else {
    return codec::write_value(Dialected<T, D>{in.value});
  }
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

}  // namespace dialects

namespace {

// Holds eos_token_id alone, so that it can be read without asking for the required fields of any
// one architecture.
struct EosProbe {
  std::optional<EosTokenSpec> eos_token_id;
};

constexpr auto codec_record(std::type_identity<EosProbe>) {
  using namespace codec::fields;
  // Fixed to the engine texts, since read_eos_probe takes no dialect.
  return record("EosProbe", dialects::in_dialect<dialects::EngineTexts>(
                                optional("eos_token_id", &EosProbe::eos_token_id)));
}

// The record `T` read from the whole text in dialect D's texts.
template <class T, class D>
std::expected<T, codec::CodecError> read_as(std::string_view text) {
  auto read = codec::from_text<dialects::Dialected<T, D>>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  // The cast drops the Dialected wrapper, so callers see only the shared struct and never the
  // dialect type.
  return std::move(static_cast<T&>(*read));
}

// Turns the run-time dialect into the compile-time one the tables need. Everything but Training is
// read in the engine texts.
template <class T>
std::expected<T, codec::CodecError> read_in(std::string_view text, ConfigDialect dialect) {
  if (dialect == ConfigDialect::Training) return read_as<T, dialects::TrainingTexts>(text);
  return read_as<T, dialects::EngineTexts>(text);
}

}  // namespace

// A single id is returned as it is, a list gives its front, so [5, 7] yields 5, and an empty list
// yields none. With a further alternative in the variant, std::get would throw for it.
std::optional<std::uint32_t> EosTokenSpec::first() const {
  if (const auto* one = std::get_if<std::uint32_t>(this)) return *one;
  const auto& list = std::get<std::vector<std::uint32_t>>(*this);
  if (list.empty()) return std::nullopt;
  return list.front();
}

// Each alternative needs a member of this name, and of the same type in all of them, because
// std::visit requires one return type.
std::uint64_t ModelArchConfig::max_position_embeddings() const {
  return std::visit([](const auto& c) { return c.max_position_embeddings; },
                    static_cast<const variant&>(*this));
}

std::expected<LlamaFileConfig, codec::CodecError> read_llama_file_config(std::string_view text,
                                                                         ConfigDialect dialect) {
  return read_in<LlamaFileConfig>(text, dialect);
}

std::expected<Qwen2ConfigShim, codec::CodecError> read_qwen2_config(std::string_view text,
                                                                    ConfigDialect dialect) {
  return read_in<Qwen2ConfigShim>(text, dialect);
}

std::expected<MistralConfig, codec::CodecError> read_mistral_config(std::string_view text,
                                                                    ConfigDialect dialect) {
  return read_in<MistralConfig>(text, dialect);
}

// Keeps failure apart from absence: text that cannot be read is an error, while a null
// eos_token_id is a successful read of an empty optional.
std::expected<std::optional<EosTokenSpec>, codec::CodecError> read_eos_probe(
    std::string_view text) {
  auto probe = codec::from_text<EosProbe>(text);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return std::move(probe->eos_token_id);
}

namespace {

// The completions: the defaults that depend on other fields applied.
LlamaConfig complete_llama_config(LlamaFileConfig file) {
  LlamaConfig c;
  c.hidden_size = file.hidden_size;
  c.intermediate_size = file.intermediate_size;
  c.vocab_size = file.vocab_size;
  c.num_hidden_layers = file.num_hidden_layers;
  c.num_attention_heads = file.num_attention_heads;
  // Without its own value, the number of key-value heads equals that of attention heads: 32
  // attention heads give 32.
  c.num_key_value_heads = file.num_key_value_heads.value_or(file.num_attention_heads);
  c.rms_norm_eps = file.rms_norm_eps;
  c.rope_theta = file.rope_theta;
  c.bos_token_id = file.bos_token_id;
  c.eos_token_id = std::move(file.eos_token_id);
  c.rope_scaling = file.rope_scaling;
  c.max_position_embeddings = file.max_position_embeddings;
  c.tie_word_embeddings = file.tie_word_embeddings.value_or(false);
  // The Llama table has no such field, so the file cannot turn this on.
  c.use_flash_attn = false;
  return c;
}

Qwen2Config complete_qwen2_config(const Qwen2ConfigShim& file) {
  Qwen2Config c;
  c.vocab_size = file.vocab_size;
  c.hidden_size = file.hidden_size;
  c.intermediate_size = file.intermediate_size;
  c.num_hidden_layers = file.num_hidden_layers;
  c.num_attention_heads = file.num_attention_heads;
  c.num_key_value_heads = file.num_key_value_heads;
  c.max_position_embeddings = file.max_position_embeddings;
  // A missing window takes the full position range, so 32768 positions give a window of 32768. The
  // layer limit below falls back to the number of layers in the same way.
  c.sliding_window = file.sliding_window.value_or(file.max_position_embeddings);
  c.max_window_layers = file.max_window_layers.value_or(file.num_hidden_layers);
  c.tie_word_embeddings = file.tie_word_embeddings.value_or(false);
  c.rope_theta = file.rope_theta;
  c.rms_norm_eps = file.rms_norm_eps;
  c.use_sliding_window = file.use_sliding_window.value_or(false);
  c.hidden_act = file.hidden_act.value_or(HiddenActivation{});
  return c;
}

}  // namespace

// Exact, lower-case names only. Anything else gives none, with no default architecture, so the
// caller has to handle an unsupported model type.
std::optional<ModelArch> arch_of_model_type(std::string_view model_type) noexcept {
  if (model_type == "llama") return ModelArch::Llama;
  if (model_type == "qwen2") return ModelArch::Qwen2;
  if (model_type == "mistral") return ModelArch::Mistral;
  return std::nullopt;
}

namespace {

std::string_view parse_failure_prefix(ModelArch arch, ConfigDialect dialect) {
  switch (arch) {
    case ModelArch::Qwen2:
      return "qwen2 Config parse failed: ";
    case ModelArch::Mistral:
      return "mistral Config parse failed: ";
    case ModelArch::Llama:
      // Llama leaves the switch for the return below, which also gives the function a result after
      // the last case.
      break;
  }
  return dialect == ConfigDialect::Training ? dialects::TrainingTexts::kLlamaParseFailure
                                            : dialects::EngineTexts::kLlamaParseFailure;
}

std::expected<ModelArchConfig, codec::CodecError> read_completed(ModelArch arch,
                                                                 std::string_view text,
                                                                 ConfigDialect dialect) {
  switch (arch) {
    case ModelArch::Qwen2: {
      auto file = read_qwen2_config(text, dialect);
      if (!file) return std::unexpected(std::move(file.error()));
      return complete_qwen2_config(*file);
    }
    case ModelArch::Mistral:
      // The result converts as a whole: a MistralConfig becomes the variant's value, and an error
      // passes through unchanged.
      return read_mistral_config(text, dialect);
    case ModelArch::Llama:
      break;
  }
  auto file = read_llama_file_config(text, dialect);
  if (!file) return std::unexpected(std::move(file.error()));
  return complete_llama_config(std::move(*file));
}

}  // namespace

// The entry point that joins reading and completion, and reduces a codec error to text: the
// architecture's prefix followed by the reader's message.
std::expected<ModelArchConfig, std::string> read_arch_config(ModelArch arch, std::string_view text,
                                                             ConfigDialect dialect) {
  auto read = read_completed(arch, text, dialect);
  if (!read)
    return std::unexpected(std::string(parse_failure_prefix(arch, dialect)) +
                           read.error().message());
  return std::move(*read);
}

}  // namespace vornek::llm
