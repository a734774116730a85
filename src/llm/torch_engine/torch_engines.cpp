// The builders of this build: weights read with the tensor foundation (safetensors, GGUF
// dequantised to f32), LoRA deltas handed over with the weight they belong to, and the models
// built in the libtorch library, which is opened here on the first build. Without that library
// (the sanitizer builds leave it out) every build fails as not available, before any weight is
// touched.

#include <fmt/format.h>

#include <map>
#include <utility>

#include "llm/torch_engine/candle_embed_provider.hpp"
#include "llm/torch_engine/engine_builders.hpp"
#include "tensor/gguf_file.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/safetensors_set.hpp"
#include "tensor/torch_library.hpp"

namespace vornek::llm::torch_engine {

namespace {

using tensor::FetchedWeight;
using tensor::HostTensor;
using tensor::TensorError;

// The shared step of the base weights, adapter factors and BERT weights: it pairs the entry's
// shape with its values as floats, so every fetch below hands over 32-bit numbers whatever type
// the file stores.
std::expected<HostTensor, TensorError> read_floats(const tensor::SafetensorsFile& file,
                                                   const tensor::SafetensorsEntry& entry) {
  auto values = file.floats(entry);
  if (!values) return std::unexpected(std::move(values.error()));
  return HostTensor{entry.shape, std::move(*values)};
}

// Owns the open set between open_weights, which creates it, and build_safetensors_model, which
// casts back to this class to reach read and converted_bytes. Lookups go by tensor name across all
// files of the set.
class SetWeights final : public SafetensorsWeights {
 public:
  explicit SetWeights(tensor::SafetensorsSet set) : set_(std::move(set)) {}

  std::optional<std::vector<std::uint64_t>> shape(const std::string& name) const override {
    const auto [file, entry] = set_.find(name);
    if (entry == nullptr) return std::nullopt;
    return std::vector<std::uint64_t>(entry->shape.begin(), entry->shape.end());
  }

  std::expected<HostTensor, TensorError> read(const std::string& name) const {
    const auto [file, entry] = set_.find(name);
    if (entry == nullptr) {
      return std::unexpected(TensorError::format(fmt::format("cannot find tensor {}", name)));
    }
    return read_floats(*file, *entry);
  }

  //! The bytes the model's weights take once converted to elements of `element_size` bytes.
  std::uint64_t converted_bytes(std::size_t element_size) const {
    // Counts elements rather than stored bytes, because the type in memory may differ from the one
    // on disk. A 4096 × 4096 tensor counts 67,108,864 bytes at element size 4 and 33,554,432 at 2.
    std::uint64_t total = 0;
    for (const tensor::SafetensorsFile& file : set_.files()) {
      for (const tensor::SafetensorsEntry& entry : file.tensors()) {
        total += entry.element_count() * element_size;
      }
    }
    return total;
  }

 private:
  tensor::SafetensorsSet set_;
};

// Several config spellings share one kernel: NewGelu and GeluPytorchTanh both become GeluTanh, and
// the three kinds that break out of the switch become Silu, as would a value outside the
// enumerators.
tensor::TorchActivation torch_activation(const HiddenActivation& act) {
  using K = HiddenActivation::Kind;
  using T = tensor::TorchActivation;
  switch (act.kind) {
    case K::Gelu:
      return T::Gelu;
    case K::NewGelu:
    case K::GeluPytorchTanh:
      return T::GeluTanh;
    case K::Relu:
      return T::Relu;
    case K::Relu2:
      return T::Relu2;
    case K::Relu6:
      return T::Relu6;
    case K::Sigmoid:
      return T::Sigmoid;
    case K::HardSigmoid:
      return T::HardSigmoid;
    case K::Mish:
      return T::Mish;
    case K::HardSwish:
      return T::HardSwish;
    case K::Elu:
      return T::Elu;
    case K::LeakyRelu:
      return T::LeakyRelu;
    case K::Silu:
    case K::Swish:
    case K::Swiglu:
      break;
  }
  return T::Silu;
}

// The decoder's shape and the failure prefix of the architecture's constructor.
std::pair<tensor::DecoderShape, const char*> decoder_shape(const ModelArchConfig& config) {
  tensor::DecoderShape s;
  // Generic over the three config records, which share these field names. It must run before a
  // case sets its own fields, since it also writes head_dim, which Mistral may replace.
  auto common = [&s](const auto& c) {
    s.vocab_size = static_cast<std::int64_t>(c.vocab_size);
    s.hidden_size = static_cast<std::int64_t>(c.hidden_size);
    s.intermediate_size = static_cast<std::int64_t>(c.intermediate_size);
    s.layers = static_cast<std::int64_t>(c.num_hidden_layers);
    s.heads = static_cast<std::int64_t>(c.num_attention_heads);
    s.kv_heads = static_cast<std::int64_t>(c.num_key_value_heads);
    // Guards the division, so zero heads give a head size of 0 here instead of a crash.
    s.head_dim = s.heads > 0 ? s.hidden_size / s.heads : 0;
    s.rms_norm_eps = c.rms_norm_eps;
    s.rope_theta = c.rope_theta;
  };
  switch (config.arch()) {
    case ModelArch::Llama: {
      const auto& c = std::get<LlamaConfig>(config);
      common(c);
      s.tied_embeddings = c.tie_word_embeddings;
      if (c.rope_scaling && c.rope_scaling->rope_type == RopeType::Llama3) {
        const RopeScalingConfig& r = *c.rope_scaling;
        s.rope_scaling =
            tensor::RotaryScaling{r.factor, r.low_freq_factor, r.high_freq_factor,
                                  static_cast<double>(r.original_max_position_embeddings)};
      }
      return {s, "Llama::load failed: "};
    }
    case ModelArch::Qwen2: {
      const auto& c = std::get<Qwen2Config>(config);
      common(c);
      s.tied_embeddings = c.tie_word_embeddings;
      s.qkv_bias = true;
      s.activation = torch_activation(c.hidden_act);
      s.activation_parameter = c.hidden_act.parameter;
      return {s, "qwen2::Model::new failed: "};
    }
    case ModelArch::Mistral: {
      const auto& c = std::get<MistralConfig>(config);
      common(c);
      // An explicit head size replaces the quotient from common: with hidden size 5120 and 32
      // heads, 160 becomes 128 if the config says 128. The attention width then no longer equals
      // the hidden size.
      if (c.head_dim) s.head_dim = static_cast<std::int64_t>(*c.head_dim);
      s.activation = torch_activation(c.hidden_act);
      s.activation_parameter = c.hidden_act.parameter;
      return {s, "mistral::Model::new failed: "};
    }
  }
  return {s, ""};
}

// Adapts the decoder to the engine's interface. The decoder keeps its cache between calls, so
// calls belong to one sequence until a reset, and two sequences cannot be interleaved on one
// instance.
class TorchLanguageModel final : public LanguageModel {
 public:
  explicit TorchLanguageModel(std::unique_ptr<tensor::TorchDecoder> decoder)
      : decoder_(std::move(decoder)) {}

  std::expected<void, CandleLlmError> reset_cache() override {
    decoder_->reset_cache();
    return {};
  }

  std::expected<std::vector<float>, CandleLlmError> forward_last_logits(
      std::span<const std::uint32_t> tokens, std::size_t position) override {
    // A pass from the start begins a new sequence: GGUF generations never reset the cache
    // themselves.
    if (position == 0) decoder_->reset_cache();
    // The decoder takes 64-bit ids, so the 32-bit tokens are widened into a copy for each pass.
    const std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    auto logits = decoder_->forward_last_logits(ids, static_cast<std::int64_t>(position));
    if (!logits) {
      return std::unexpected(
          CandleLlmError::inference("forward pass failed: " + logits.error().message()));
    }
    return std::move(*logits);
  }

 private:
  std::unique_ptr<tensor::TorchDecoder> decoder_;
};

// The factors of every adapter, read from its "adapter_model.safetensors" when first asked for.
class AdapterFactors {
 public:
  // Only the directories are recorded here and no file is touched, so a missing or damaged adapter
  // file shows up at the first read of one of its factors.
  explicit AdapterFactors(const std::vector<LoadedLoraAdapter>& adapters) {
    for (const LoadedLoraAdapter& a : adapters) dirs_[a.name] = a.path;
  }

  // Adapter files are looked up by adapter name, tensors by the full key from the file's header,
  // which the merge terms carry in pair.a.name and pair.b.name.
  std::expected<HostTensor, TensorError> read(const std::string& adapter,
                                              const std::string& tensor) {
    auto file = open(adapter);
    if (!file) return std::unexpected(std::move(file.error()));
    const tensor::SafetensorsEntry* entry = (*file)->find(tensor);
    if (entry == nullptr) {
      return std::unexpected(
          TensorError::format(fmt::format("cannot find tensor {} in {}", tensor, (*file)->path())));
    }
    return read_floats(**file, *entry);
  }

 private:
  // Each adapter file is opened once and then kept, since a build asks for two factors per adapted
  // weight. A failed open is not remembered, so a later read would try again.
  std::expected<const tensor::SafetensorsFile*, TensorError> open(const std::string& adapter) {
    if (auto it = files_.find(adapter); it != files_.end()) return &it->second;
    auto file = tensor::SafetensorsFile::open(dirs_[adapter] + "/adapter_model.safetensors");
    if (!file) return std::unexpected(std::move(file.error()));
    // The returned pointer stays valid while further adapters are opened, because inserting into a
    // std::map does not move its elements. A container that relocates its elements would break
    // this.
    return &files_.emplace(adapter, std::move(*file)).first->second;
  }

  std::map<std::string, std::string> dirs_;
  std::map<std::string, tensor::SafetensorsFile> files_;
};

// The order runs from cheap to costly: library, weights and config present, shape, memory, and
// only then the fetches. Weights are converted one at a time as build_decoder asks for them by
// name, each together with its LoRA factors.
std::expected<std::unique_ptr<LanguageModel>, CandleLlmError> build_safetensors_model(
    const SafetensorsBuild& build) {
  auto torch = tensor::torch_library();
  if (!torch) return std::unexpected(CandleLlmError::engine_not_available());
  // The build carries the weights behind their interface, but reading needs SetWeights. A null
  // pointer and an object of another class both give nullptr here and end in the same error.
  const auto* weights = dynamic_cast<const SetWeights*>(build.weights.get());
  if (weights == nullptr || build.config == nullptr) {
    return std::unexpected(CandleLlmError::model_load("safetensors mmap failed: no weights"));
  }
  auto [shape, prefix] = decoder_shape(*build.config);
  shape.dtype = build.dtype;
  // Checked before the first weight is converted: a load past physical memory would otherwise
  // end with the process killed rather than with an error.
  const std::uint64_t needed =
      weights->converted_bytes(build.dtype == tensor::TorchDtype::F32 ? 4 : 2);
  const std::uint64_t memory = tensor::physical_memory_bytes();
  if (needed > memory) {
    return std::unexpected(CandleLlmError::model_load(fmt::format(
        "model weight load error: converting the weights to {} takes {} bytes, more than the {} "
        "bytes of physical memory",
        dtype_name(build.dtype), needed, memory)));
  }
  AdapterFactors factors(build.adapters);
  // Captures weights, factors and build by reference, so it may only be called while this function
  // runs. The factors object is shared by all calls, which is what lets the opened adapter files
  // be reused.
  const tensor::WeightFetch fetch =
      [&](const std::string& name) -> std::expected<FetchedWeight, TensorError> {
    auto base = weights->read(name);
    if (!base) return std::unexpected(std::move(base.error()));
    FetchedWeight fetched{std::move(*base), {}};
    // A weight without merge terms goes out with empty deltas. Otherwise the deltas keep the
    // plan's order, and one unreadable factor fails the whole weight, so a partly merged weight is
    // never handed over.
    if (auto it = build.merges.find(name); it != build.merges.end()) {
      for (const LoraMergeTerm& term : it->second) {
        auto a = factors.read(term.adapter, term.pair.a.name);
        if (!a) return std::unexpected(std::move(a.error()));
        auto b = factors.read(term.adapter, term.pair.b.name);
        if (!b) return std::unexpected(std::move(b.error()));
        // The factors are passed on unmultiplied with their scaling; no product is formed in this
        // function.
        fetched.deltas.push_back({std::move(*a), std::move(*b), term.pair.scaling});
      }
    }
    return fetched;
  };
  auto decoder = (*torch)->build_decoder(shape, fetch);
  if (!decoder)
    return std::unexpected(CandleLlmError::model_load(prefix + decoder.error().message()));
  return std::make_unique<TorchLanguageModel>(std::move(*decoder));
}

// The published checkpoint names of a llama decoder, as a GGUF file names them.
std::string gguf_name(const std::string& name) {
  // These names are matched whole and tried first; the per-layer table further down is matched
  // against what follows the layer number.
  static const std::pair<const char*, const char*> whole[] = {
      {"model.embed_tokens.weight", "token_embd.weight"},
      {"model.norm.weight", "output_norm.weight"},
      {"lm_head.weight", "output.weight"},
  };
  for (const auto& [from, to] : whole) {
    if (name == from) return to;
  }
  static const std::pair<const char*, const char*> per_layer[] = {
      {"input_layernorm.weight", "attn_norm.weight"},
      {"self_attn.q_proj.weight", "attn_q.weight"},
      {"self_attn.k_proj.weight", "attn_k.weight"},
      {"self_attn.v_proj.weight", "attn_v.weight"},
      {"self_attn.o_proj.weight", "attn_output.weight"},
      {"post_attention_layernorm.weight", "ffn_norm.weight"},
      {"mlp.gate_proj.weight", "ffn_gate.weight"},
      {"mlp.up_proj.weight", "ffn_up.weight"},
      {"mlp.down_proj.weight", "ffn_down.weight"},
  };
  constexpr std::string_view layers = "model.layers.";
  if (name.starts_with(layers)) {
    // For "model.layers.12.mlp.up_proj.weight" the search starts at index 13 and finds the dot at
    // 15, so the number is "12", the rest "mlp.up_proj.weight", and the result
    // "blk.12.ffn_up.weight". Without a further dot, npos + 1 wraps to 0, the rest is the whole
    // name, and no entry matches.
    const std::size_t dot = name.find('.', layers.size());
    const std::string rest = name.substr(dot + 1);
    for (const auto& [from, to] : per_layer) {
      if (rest == from) return "blk." + name.substr(layers.size(), dot - layers.size()) + "." + to;
    }
  }
  // A name without a counterpart passes through unchanged, so the fetch reports it as not found
  // under the name that was asked for.
  return name;
}

// Everything the decoder needs comes from the one file: the shape from its metadata and the
// embedding tensor, the weights by translated name. The device argument is unnamed and has no
// effect here.
std::expected<std::unique_ptr<LanguageModel>, CandleLlmError> build_gguf_model(
    const std::string& path, ComputeDevice) {
  auto torch = tensor::torch_library();
  if (!torch) return std::unexpected(CandleLlmError::engine_not_available());
  auto file = tensor::GgufFile::open(path);
  if (!file) return std::unexpected(CandleLlmError::model_load(file.error().message()));
  auto weight_error = [](const std::string& text) {
    return std::unexpected(CandleLlmError::model_load("model weight load error: " + text));
  };
  const std::string arch = file->string_value("general.architecture").value_or("");
  // Must precede the metadata reads below, since their keys all begin with "llama.".
  if (arch != "llama") return weight_error("unsupported GGUF architecture '" + arch + "'");
  // Asked before any tensor is expanded, because dequantised floats can take several times the
  // size of the file.
  if (auto fits = file->check_dequantisable(tensor::physical_memory_bytes()); !fits) {
    return weight_error(fits.error().message());
  }
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto v = file->uint_value(std::string("llama.") + key);
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  tensor::DecoderShape s;
  // The vocabulary size is taken from this tensor's rows, and its columns stand in when the
  // embedding length is missing. The test for two dimensions is what makes both index reads valid.
  const tensor::GgufTensorInfo* embed = file->find("token_embd.weight");
  if (embed == nullptr || embed->shape.size() != 2) {
    return weight_error("cannot find tensor token_embd.weight");
  }
  s.vocab_size = embed->shape[0];
  s.hidden_size = number("embedding_length").value_or(embed->shape[1]);
  s.layers = number("block_count").value_or(0);
  s.intermediate_size = number("feed_forward_length").value_or(0);
  s.heads = number("attention.head_count").value_or(0);
  // Without a key-value count each head has its own keys and values. The next line falls back to
  // hidden size over heads and avoids dividing by zero heads.
  s.kv_heads = number("attention.head_count_kv").value_or(s.heads);
  s.head_dim = number("rope.dimension_count").value_or(s.heads > 0 ? s.hidden_size / s.heads : 0);
  s.rms_norm_eps = file->float_value("llama.attention.layer_norm_rms_epsilon").value_or(1e-5);
  s.rope_theta = file->float_value("llama.rope.freq_base").value_or(10000.0);
  // Set only on this path; decoder_shape leaves the layout at its default. The layout has to match
  // how the file's query and key weights are arranged, or attention would compute wrong positions
  // without any error.
  s.rotary = tensor::RotaryLayout::Interleaved;
  // A file without an output matrix reuses the token embedding as its output layer.
  s.tied_embeddings = file->find("output.weight") == nullptr;
  // The decoder asks by checkpoint name and the file is searched by its GGUF name, which is also
  // the one an error shows. The deltas stay empty: no LoRA is merged on this path.
  const tensor::WeightFetch fetch =
      [&](const std::string& name) -> std::expected<FetchedWeight, TensorError> {
    const std::string stored = gguf_name(name);
    const tensor::GgufTensorInfo* info = file->find(stored);
    if (info == nullptr) {
      return std::unexpected(TensorError::format(fmt::format("cannot find tensor {}", stored)));
    }
    auto values = file->dequantise(*info);
    if (!values) return std::unexpected(std::move(values.error()));
    return FetchedWeight{HostTensor{info->shape, std::move(*values)}, {}};
  };
  auto decoder = (*torch)->build_decoder(s, fetch);
  if (!decoder) return weight_error(decoder.error().message());
  return std::make_unique<TorchLanguageModel>(std::move(*decoder));
}

// Checks for the library first, so a build without it reports the engine as unavailable rather
// than complaining about the files.
std::expected<std::shared_ptr<SafetensorsWeights>, CandleLlmError> open_weights(
    const std::vector<std::string>& paths) {
  if (!tensor::torch_library()) return std::unexpected(CandleLlmError::engine_not_available());
  auto set = tensor::SafetensorsSet::open(paths);
  if (!set) {
    return std::unexpected(
        CandleLlmError::model_load("safetensors mmap failed: " + set.error().message()));
  }
  return std::make_shared<SetWeights>(std::move(*set));
}

// Names, types and shapes are copied into owned values, because the file object ends with this
// call. No tensor data is converted.
std::expected<std::vector<TensorEntry>, std::string> tensor_headers(const std::string& path) {
  auto file = tensor::SafetensorsFile::open(path);
  if (!file) return std::unexpected(file.error().message());
  std::vector<TensorEntry> entries;
  entries.reserve(file->tensors().size());
  for (const tensor::SafetensorsEntry& e : file->tensors()) {
    entries.push_back({e.name, std::string(tensor::dtype_name(e.dtype)),
                       std::vector<std::uint64_t>(e.shape.begin(), e.shape.end())});
  }
  return entries;
}

class TorchBertEncoder final : public BertEncoder {
 public:
  explicit TorchBertEncoder(std::unique_ptr<tensor::TorchEncoder> encoder)
      : encoder_(std::move(encoder)) {}

  std::expected<std::vector<float>, std::string> forward(const BertBatch& batch) override {
    // Ids and type ids are widened to 64 bits for the encoder, while the mask is passed as the
    // batch holds it.
    const std::vector<std::int64_t> ids(batch.ids.begin(), batch.ids.end());
    const std::vector<std::int64_t> types(batch.type_ids.begin(), batch.type_ids.end());
    auto hidden =
        encoder_->forward(static_cast<std::int64_t>(batch.batch),
                          static_cast<std::int64_t>(batch.length), ids, types, batch.mask);
    if (!hidden) return std::unexpected(hidden.error().message());
    return std::move(*hidden);
  }

 private:
  std::unique_ptr<tensor::TorchEncoder> encoder_;
};

// Follows the same course as the decoder builders, but fails with CandleEmbedError, and makes no
// memory check of its own. The device argument is unused.
std::expected<std::unique_ptr<BertEncoder>, CandleEmbedError> build_bert(
    const BertConfig& config, const std::string& weights_path, ComputeDevice) {
  auto torch = tensor::torch_library();
  if (!torch) return std::unexpected(CandleEmbedError::engine_not_available());
  auto file = tensor::SafetensorsFile::open(weights_path);
  if (!file) {
    return std::unexpected(
        CandleEmbedError::model_load("failed to load model weights: " + file.error().message()));
  }
  // Checkpoints of the bare encoder name its weights without a prefix; those saved from a
  // model with a task head keep them under "bert.".
  const std::string prefix = file->find("embeddings.word_embeddings.weight") == nullptr &&
                                     file->find("bert.embeddings.word_embeddings.weight") != nullptr
                                 ? "bert."
                                 : "";
  tensor::EncoderShape s;
  s.vocab_size = static_cast<std::int64_t>(config.vocab_size);
  s.hidden_size = static_cast<std::int64_t>(config.hidden_size);
  s.intermediate_size = static_cast<std::int64_t>(config.intermediate_size);
  s.layers = static_cast<std::int64_t>(config.num_hidden_layers);
  s.heads = static_cast<std::int64_t>(config.num_attention_heads);
  s.max_positions = static_cast<std::int64_t>(config.max_position_embeddings);
  s.type_vocab_size = static_cast<std::int64_t>(config.type_vocab_size);
  s.layer_norm_eps = config.layer_norm_eps;
  // Anything other than Relu and GeluApproximate gets the exact Gelu.
  s.activation = config.hidden_act == BertActivation::Relu ? tensor::TorchActivation::Relu
                 : config.hidden_act == BertActivation::GeluApproximate
                     ? tensor::TorchActivation::GeluTanh
                     : tensor::TorchActivation::Gelu;
  const tensor::WeightFetch fetch =
      [&](const std::string& name) -> std::expected<FetchedWeight, TensorError> {
    // The encoder asks for bare names and the prefix found above is put in front, so
    // "embeddings.word_embeddings.weight" may be looked up as
    // "bert.embeddings.word_embeddings.weight". The error shows the prefixed name.
    const tensor::SafetensorsEntry* entry = file->find(prefix + name);
    if (entry == nullptr) {
      return std::unexpected(TensorError::format(
          fmt::format("cannot find tensor {} in {}", prefix + name, file->path())));
    }
    auto host = read_floats(*file, *entry);
    if (!host) return std::unexpected(std::move(host.error()));
    return FetchedWeight{std::move(*host), {}};
  };
  auto encoder = (*torch)->build_encoder(s, fetch);
  if (!encoder) {
    return std::unexpected(
        CandleEmbedError::model_load("failed to build BERT model: " + encoder.error().message()));
  }
  return std::make_unique<TorchBertEncoder>(std::move(*encoder));
}

}  // namespace

// The functions above have internal linkage, so these pointers are the way to reach them from
// outside. The safetensors entry accepts only weights made by the open_safetensors entry, so the
// two must be replaced together.
EngineBuilders default_engine_builders() {
  EngineBuilders builders;
  builders.gguf = &build_gguf_model;
  builders.open_safetensors = &open_weights;
  builders.safetensors = &build_safetensors_model;
  builders.read_tensor_headers = &tensor_headers;
  return builders;
}

BertBuilder default_bert_builder() {
  return &build_bert;
}

}  // namespace vornek::llm::torch_engine
