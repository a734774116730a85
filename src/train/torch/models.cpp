// The Llama, Qwen2 and Mistral models, the model the training steps run, and the entry point
// of the library's training interface (train/train_torch_api.hpp).

#include "train/torch/model.hpp"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "train/torch/preference.hpp"

namespace vornek::train::torch_side {

namespace {

// ATen takes signed 64-bit sizes. The cast checks nothing, so a value must stay below 2^63 to keep
// its meaning.
std::int64_t as_size(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// Index 0 gives "model.layers.0". build_layer and projections() both name layers through this, so
// the paths reported for a model match the names its weights were built under.
std::string layer_name(std::size_t i) {
  return fmt::format("model.layers.{}", i);
}

// The order is a contract: build_layer indexes its shape tables with the same position, and moves
// the finished projections into SelfAttention and GatedMlp by that position too.
constexpr std::string_view k_attention_projections[] = {"q_proj", "k_proj", "v_proj", "o_proj"};
constexpr std::string_view k_mlp_projections[] = {"gate_proj", "up_proj", "down_proj"};

// The layers of any of the three: `q_out` and `kv_out` are the query and key/value widths,
// `qkv_bias` Qwen2's biases.
std::expected<DecoderLayer, TensorError> build_layer(const BuildContext& build,
                                                     const ModelShape& config, std::size_t index,
                                                     std::int64_t head_dim, bool qkv_bias) {
  // With hidden 4096, 32 heads, 8 key/value heads and head_dim 128, q_out is 32 · 128 = 4096 and
  // kv_out is 8 · 128 = 1024.
  const std::int64_t hidden = as_size(config.hidden_size);
  const std::int64_t inter = as_size(config.intermediate_size);
  const std::int64_t q_out = as_size(config.num_attention_heads) * head_dim;
  const std::int64_t kv_out = as_size(config.num_key_value_heads) * head_dim;
  const std::string name = layer_name(index);
  const std::string index_text = std::to_string(index);
  // The scopes carry the dotted prefix for lookups, while `name` spells the same path in full for
  // the loaders, which need it to name full-tuning variables.
  const WeightScope base = build.base.push("model.layers").push(index_text);
  const WeightScope lora = build.lora.push("model.layers").push(index_text);

  const WeightScope base_attn = base.push("self_attn");
  const WeightScope lora_attn = lora.push("self_attn");
  const std::string attn_name = name + ".self_attn";
  // Each pair is {in, out} in the order of k_attention_projections. The output projection runs the
  // other way, from the joined heads back to the hidden width.
  const std::pair<std::int64_t, std::int64_t> attn_shapes[] = {
      {hidden, q_out}, {hidden, kv_out}, {hidden, kv_out}, {q_out, hidden}};
  std::vector<ProjLinear> attn;
  for (std::size_t p = 0; p < 4; ++p) {
    // `p < 3` keeps the bias away from o_proj: even with qkv_bias set, only the query, key and
    // value projections read one.
    auto proj =
        build_proj(build, attn_shapes[p].first, attn_shapes[p].second, k_attention_projections[p],
                   base_attn, lora_attn, attn_name, qkv_bias && p < 3);
    if (!proj) return std::unexpected(std::move(proj.error()));
    attn.push_back(std::move(*proj));
  }

  const WeightScope base_mlp = base.push("mlp");
  const WeightScope lora_mlp = lora.push("mlp");
  const std::string mlp_name = name + ".mlp";
  const std::pair<std::int64_t, std::int64_t> mlp_shapes[] = {
      {hidden, inter}, {hidden, inter}, {inter, hidden}};
  std::vector<ProjLinear> mlp;
  for (std::size_t p = 0; p < 3; ++p) {
    auto proj = build_proj(build, mlp_shapes[p].first, mlp_shapes[p].second, k_mlp_projections[p],
                           base_mlp, lora_mlp, mlp_name);
    if (!proj) return std::unexpected(std::move(proj.error()));
    mlp.push_back(std::move(*proj));
  }

  auto input_norm = load_rms_norm(build, hidden, base.push("input_layernorm"),
                                  name + ".input_layernorm", config.rms_norm_eps);
  if (!input_norm) return std::unexpected(std::move(input_norm.error()));
  auto post_norm = load_rms_norm(build, hidden, base.push("post_attention_layernorm"),
                                 name + ".post_attention_layernorm", config.rms_norm_eps);
  if (!post_norm) return std::unexpected(std::move(post_norm.error()));

  const bool llama = config.arch == ModelArch::Llama;
  // These are aggregates filled by position, so reordering the fields of SelfAttention, GatedMlp
  // or DecoderLayer in the header would silently swap projections or norms of the same type here.
  return DecoderLayer{SelfAttention{std::move(attn[0]), std::move(attn[1]), std::move(attn[2]),
                                    std::move(attn[3]), as_size(config.num_attention_heads),
                                    as_size(config.num_key_value_heads), head_dim},
                      GatedMlp{std::move(mlp[0]), std::move(mlp[1]), std::move(mlp[2]),
                               llama ? llm::Activation::Silu : config.activation,
                               llama ? 0.0 : config.activation_parameter},
                      std::move(*input_norm), std::move(*post_norm)};
}

// Stops at the first layer that fails, leaving the earlier ones in `model`. Both builders then
// return the error and drop that half-filled model.
std::expected<void, TensorError> build_layers(const BuildContext& build, const ModelShape& config,
                                              std::int64_t head_dim, bool qkv_bias,
                                              DecoderModel& model) {
  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    auto layer = build_layer(build, config, i, head_dim, qkv_bias);
    if (!layer) return std::unexpected(std::move(layer.error()));
    model.layers.push_back(std::move(*layer));
  }
  return {};
}

// Joins along the last dimension, so tables of [positions, 4] become [positions, 8] for a head
// width of 8. The result is const and shared, so copies of a model use one pair of tables.
std::shared_ptr<const RopeTables> both_halves(const at::Tensor& cos, const at::Tensor& sin) {
  return std::make_shared<const RopeTables>(
      RopeTables{at::cat({cos, cos}, -1), at::cat({sin, sin}, -1)});
}

// Llama and Mistral: every step in f32, the tables converted to the model's type at the end.
std::shared_ptr<const RopeTables> rope_tables_f32(const ModelShape& config, std::int64_t head_dim,
                                                  bool llama3_scaling, at::ScalarType dtype) {
  // Half the head width rounded up, which is the number of even indices below head_dim: 8 gives 4.
  const std::int64_t n = head_dim - head_dim / 2;
  const auto theta = static_cast<float>(config.rope_theta);
  std::vector<float> inv_freq(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // With theta 10000 and head_dim 8, i = 1 gives exponent 2/8 = 0.25, a power of 10 and a
    // frequency of 0.1; i = 0 always gives 1.
    const float exponent = static_cast<float>(2 * i) / static_cast<float>(head_dim);
    inv_freq[static_cast<std::size_t>(i)] = 1.0f / std::pow(theta, exponent);
  }
  // Both must hold: the builder allows scaling (Llama does, Mistral does not) and the config
  // carries the scaling values.
  if (llama3_scaling && config.rope_scaling) {
    const Llama3RopeShape& s = *config.rope_scaling;
    const auto orig = static_cast<float>(s.original_max_position_embeddings);
    // The two limits split frequencies by wavelength. With orig 8192, high factor 4 and low factor
    // 1 they are 2048 and 8192: shorter waves stay as they are, longer ones are divided by
    // `factor`, and those between are blended.
    const float high_wavelen = orig / s.high_freq_factor;
    const float low_wavelen = orig / s.low_freq_factor;
    for (float& f : inv_freq) {
      const float wavelen = 6.2831855f / f;
      if (high_wavelen > wavelen) continue;
      if (wavelen > low_wavelen) {
        f = f / s.factor;
        continue;
      }
      // `smooth` falls from 1 at the short limit to 0 at the long one, so the blend meets both
      // neighbouring cases without a jump. With the limits 2048 and 8192, a wavelength of 4096
      // gives (2 − 1) / (4 − 1) = 1/3, and with factor 8 the frequency becomes f/3 + (2/3) · f/8,
      // about 0.417 f.
      const float smooth =
          (orig / wavelen - s.low_freq_factor) / (s.high_freq_factor - s.low_freq_factor);
      f = smooth * f + (1 - smooth) * f / s.factor;
    }
  }
  const at::Tensor inv = at::tensor(inv_freq).reshape({1, n});
  const at::Tensor positions =
      at::arange(as_size(config.max_position_embeddings), at::kFloat).reshape({-1, 1});
  // A column [positions, 1] times a row [1, n] is an outer product: entry (p, i) is p ·
  // inv_freq[i], the angle of position p. There is one row for each position below
  // max_position_embeddings.
  const at::Tensor freqs = at::matmul(positions, inv);
  // Converting only after the cosine and sine keeps the angles exact to f32. In a 16-bit float
  // type, large positions would already be rounded: half precision cannot hold 2049.
  return both_halves(at::cos(freqs).to(dtype), at::sin(freqs).to(dtype));
}

// Qwen2: the frequencies from an f64 power narrowed to f32, and the product and tables computed
// in the model's type.
std::shared_ptr<const RopeTables> rope_tables_qwen2(const ModelShape& config, std::int64_t head_dim,
                                                    at::ScalarType dtype) {
  const std::int64_t n = head_dim - head_dim / 2;
  std::vector<float> inv_freq(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // Narrowing an f64 power can differ in the last bits from the f32 power in rope_tables_f32, so
    // merging the two functions would change the tables of one family.
    const double power =
        std::pow(config.rope_theta, static_cast<double>(2 * i) / static_cast<double>(head_dim));
    inv_freq[static_cast<std::size_t>(i)] = 1.0f / static_cast<float>(power);
  }
  const at::Tensor inv = at::tensor(inv_freq).reshape({1, n}).to(dtype);
  // Here the positions take the model's type before the product, so any rounding of that type
  // enters the angles as well. Moving the conversion to the end would give different tables.
  const at::Tensor positions =
      at::arange(as_size(config.max_position_embeddings), at::kInt).reshape({-1, 1}).to(dtype);
  const at::Tensor freqs = at::matmul(positions, inv);
  return both_halves(at::cos(freqs), at::sin(freqs));
}

// The additive mask of Qwen2 (window absent) and Mistral: 0 where key j is visible to query i,
// −∞ elsewhere.
at::Tensor additive_mask(std::int64_t s, std::optional<std::uint64_t> window,
                         at::ScalarType dtype) {
  // Without a window, w = s + 1 makes `j + w < i` impossible, as i is at most s − 1, and only the
  // causal half of the test is left.
  const std::int64_t w = window ? as_size(*window) : s + 1;
  std::vector<float> values(static_cast<std::size_t>(s * s), 0.0f);
  for (std::int64_t i = 0; i < s; ++i) {
    for (std::int64_t j = 0; j < s; ++j) {
      // Hides future keys and keys more than w positions back, so a query sees itself and up to w
      // earlier keys. With s = 4 and w = 1, query 3 sees keys 2 and 3, since 1 + 1 < 3 hides key
      // 1.
      if (j > i || j + w < i) {
        values[static_cast<std::size_t>(i * s + j)] = -std::numeric_limits<float>::infinity();
      }
    }
  }
  // The two leading dimensions of 1 let a single mask broadcast over every batch row and head.
  return at::tensor(values).reshape({1, 1, s, s}).to(dtype);
}

// Llama's attention computes in f32 under a causal mask; Qwen2's and Mistral's in the model's
// type under an additive one, whose window only Mistral's builder sets.
at::Tensor decoder_hidden(const DecoderModel& model, const at::Tensor& ids) {
  // Throws rather than returning an error, so callers that answer values must run this inside
  // torch_guarded, as logits() does.
  TORCH_CHECK(ids.dim() == 2, "input ids: expected 2 dimensions, got ", ids.dim());
  const std::int64_t b = ids.size(0);
  const std::int64_t s = ids.size(1);
  const bool llama = model.arch == ModelArch::Llama;
  at::Tensor causal;
  at::Tensor additive;
  // A single token has no other key to hide, so for s = 1 neither mask is made, and the uses below
  // test for that before touching one.
  if (s >= 2) {
    if (llama) {
      // Ones strictly above the diagonal mark the keys to blank. For s = 3 the rows are 0 1 1, 0 0
      // 1 and 0 0 0.
      causal = at::triu(at::ones({s, s}, at::kByte), 1);
    } else {
      additive = additive_mask(s, model.sliding_window, model.dtype);
    }
  }
  at::Tensor x = model.embed_tokens.forward(ids);
  for (const DecoderLayer& layer : model.layers) {
    const SelfAttention& attn = layer.self_attn;
    const std::int64_t nh = attn.num_heads;
    const std::int64_t kvh = attn.num_kv_heads;
    const std::int64_t d = attn.head_dim;
    const at::Tensor h = layer.input_layernorm.forward(x);
    // Splits the last dimension into heads and moves them ahead of the sequence, giving [b, heads,
    // s, d], so the matrix products below run per head over positions.
    at::Tensor q = attn.q_proj.forward(h).reshape({b, s, nh, d}).transpose(1, 2).contiguous();
    at::Tensor k = attn.k_proj.forward(h).reshape({b, s, kvh, d}).transpose(1, 2).contiguous();
    at::Tensor v = attn.v_proj.forward(h).reshape({b, s, kvh, d}).transpose(1, 2).contiguous();
    q = apply_rope(q, *model.rope, s);
    k = apply_rope(k, *model.rope, s);
    // Repeating comes after the rotation, so the rotary work is done once per key/value head. The
    // values are repeated the same way but never rotated, because position only enters through the
    // scores.
    k = repeat_kv_heads(k, nh, kvh);
    v = repeat_kv_heads(v, nh, kvh);
    // Keeps the spread of the scores independent of the head width; for d = 64 the factor is 1/8.
    const double factor = 1.0 / std::sqrt(static_cast<double>(d));
    at::Tensor y;
    if (llama) {
      // Scores, mask and softmax in f32 whatever the model's type.
      const at::ScalarType type = q.scalar_type();
      // The masking has to come before the softmax: a score of −∞ turns into weight 0 while the
      // remaining weights still sum to 1. The result returns to the model's type afterwards, as
      // o_proj expects.
      at::Tensor scores = at::matmul(q.to(at::kFloat), k.to(at::kFloat).transpose(-2, -1)) * factor;
      if (s != 1) scores = masked_fill_neg_inf(scores, causal.expand_as(scores));
      y = at::matmul(at::softmax(scores, -1), v.to(at::kFloat).contiguous()).to(type);
    } else {
      at::Tensor scores = at::matmul(q, k.transpose(-2, -1)) * factor;
      if (additive.defined()) scores = scores + additive;
      y = at::matmul(at::softmax(scores, -1), v);
    }
    // Joins the heads again into nh · d, the input width of o_proj. That can differ from the
    // hidden size when Mistral sets its own head width.
    y = y.transpose(1, 2).reshape({b, s, nh * d});
    // Each sublayer normalises its input and adds its output to the unnormalised x. The second
    // line reads the x updated by the first, so the two cannot be swapped or merged.
    x = attn.o_proj.forward(y) + x;
    x = layer.mlp.forward(layer.post_attention_layernorm.forward(x)) + x;
  }
  return model.norm.forward(x);
}

// The context holds references to both scopes and to build.lora, so it must not outlive them;
// build_trainable_model keeps all of them alive through the build. Leaving the targets empty in
// full fine-tuning makes every projection a plain one.
BuildContext context_for(const ModelBuild& build, const WeightScope& base, const WeightScope& lora,
                         VarMapImpl* train_varmap) {
  BuildContext context{base, lora, train_varmap, build.mode, build.lora, {}, build.codec};
  if (build.mode.kind != BuildMode::Kind::FullFineTune) {
    context.targets.insert(build.lora.target_modules.begin(), build.lora.target_modules.end());
  }
  return context;
}

TensorError zero_heads(const ModelShape& config) {
  return TensorError::library(
      fmt::format("num_attention_heads {} and num_key_value_heads {} must both be above 0",
                  config.num_attention_heads, config.num_key_value_heads));
}

// Llama reads the output head before the final norm, Qwen2 and Mistral after it: the first
// missing weight is the one a reader of that order meets.
std::expected<void, TensorError> load_head_and_norm(const BuildContext& build,
                                                    const ModelShape& config, bool tied,
                                                    bool head_first, DecoderModel& model) {
  // Called exactly once, either before or after the head, depending on head_first.
  const auto load_norm = [&]() -> std::expected<void, TensorError> {
    auto norm = load_rms_norm(build, as_size(config.hidden_size), build.base.push("model.norm"),
                              "model.norm", config.rms_norm_eps);
    if (!norm) return std::unexpected(std::move(norm.error()));
    model.norm = std::move(*norm);
    return {};
  };
  if (!head_first) {
    if (auto done = load_norm(); !done) return done;
  }
  if (tied) {
    // The embedding's [vocab, hidden] is already the head's [out, in], so the same tensor serves
    // both and no "lm_head" weight is read. Copying an at::Tensor shares its storage, so in full
    // fine-tuning both uses add to the gradient of one variable. The embedding must therefore be
    // loaded before this runs.
    model.lm_head = LinearWeights{model.embed_tokens.weight, {}};
  } else {
    auto head = load_linear(build, as_size(config.hidden_size), as_size(config.vocab_size),
                            build.base.push("lm_head"), "lm_head", false);
    if (!head) return std::unexpected(std::move(head.error()));
    model.lm_head = std::move(*head);
  }
  if (head_first) return load_norm();
  return {};
}

}  // namespace

// ---- the builders ----

namespace {

std::expected<DecoderModel, TensorError> build_llama(const ModelShape& config,
                                                     const BuildContext& build) {
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t n = config.num_attention_heads;
  const std::uint64_t k = config.num_key_value_heads;
  // A zero divides only zero.
  if (n == 0 ? h != 0 : h % n != 0) {
    return std::unexpected(TensorError::library(
        fmt::format("hidden_size {} not divisible by num_attention_heads {}", h, n)));
  }
  if (k == 0 ? n != 0 : n % k != 0) {
    return std::unexpected(TensorError::library(
        fmt::format("num_attention_heads {} not divisible by num_key_value_heads {}", n, k)));
  }
  // Reached with n = 0 only when hidden_size is 0 too, as the first check refuses the rest. It
  // guards the division below; past it, k is above 0 as well.
  if (n == 0) return std::unexpected(zero_heads(config));
  const std::int64_t head_dim = as_size(h / n);
  return torch_guarded<DecoderModel>([&]() -> std::expected<DecoderModel, TensorError> {
    DecoderModel model;
    model.arch = ModelArch::Llama;
    model.dtype = build.base.dtype();
    auto embed = load_embedding(build, as_size(config.vocab_size), as_size(h),
                                build.base.push("model.embed_tokens"));
    if (!embed) return std::unexpected(std::move(embed.error()));
    model.embed_tokens = std::move(*embed);
    // Head and norm are loaded ahead of the layers here, while build_windowed loads them last. The
    // order decides which missing weight is reported first.
    if (auto done = load_head_and_norm(build, config, config.tie_word_embeddings, true, model);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = build_layers(build, config, head_dim, false, model); !done) {
      return std::unexpected(std::move(done.error()));
    }
    model.rope = rope_tables_f32(config, head_dim, true, model.dtype);
    return model;
  });
}

// Qwen2 (with its q, k and v biases, its tied head and its own rotary tables) and Mistral (with
// its explicit head width and its attention window).
std::expected<DecoderModel, TensorError> build_windowed(const ModelShape& config,
                                                        const BuildContext& build) {
  const bool qwen2 = config.arch == ModelArch::Qwen2;
  // Refused before any weight is fetched or any variable made, so the stores stay untouched.
  if (build.mode.kind == BuildMode::Kind::QLora) {
    return std::unexpected(TensorError::library(
        fmt::format("QLoRA on {} not yet implemented (PR-Q phase 1 ships Llama only; Qwen2 + "
                    "Mistral land in phase 2)",
                    qwen2 ? "Qwen2" : "Mistral")));
  }
  if (config.num_attention_heads == 0 || config.num_key_value_heads == 0) {
    return std::unexpected(zero_heads(config));
  }
  // Only Mistral honours an explicit head_dim; Qwen2 ignores one and divides. With hidden 4096 and
  // 32 heads the division gives 128, while an explicit 160 makes the queries 5120 wide. The zero
  // check above must stay ahead of this division.
  const std::int64_t head_dim =
      as_size(!qwen2 && config.head_dim ? *config.head_dim
                                        : config.hidden_size / config.num_attention_heads);
  return torch_guarded<DecoderModel>([&]() -> std::expected<DecoderModel, TensorError> {
    DecoderModel model;
    model.arch = config.arch;
    model.dtype = build.base.dtype();
    // Qwen2 leaves the window unset even if the config has one, so its mask is purely causal.
    if (!qwen2) model.sliding_window = config.sliding_window;
    auto embed = load_embedding(build, as_size(config.vocab_size), as_size(config.hidden_size),
                                build.base.push("model.embed_tokens"));
    if (!embed) return std::unexpected(std::move(embed.error()));
    model.embed_tokens = std::move(*embed);
    model.rope = qwen2 ? rope_tables_qwen2(config, head_dim, model.dtype)
                       : rope_tables_f32(config, head_dim, false, model.dtype);
    if (auto done = build_layers(build, config, head_dim, qwen2, model); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Mistral always reads its own "lm_head", whatever tie_word_embeddings says.
    const bool tied = qwen2 && config.tie_word_embeddings;
    if (auto done = load_head_and_norm(build, config, tied, false, model); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return model;
  });
}

}  // namespace

// Yields logits for every position, not just the last. The conversion to f32 is part of the
// gradient graph, so training still reaches the variables through it.
at::Tensor DecoderModel::forward(const at::Tensor& ids) const {
  const at::Tensor logits = lm_head.forward(decoder_hidden(*this, ids));
  return arch == ModelArch::Llama ? logits.to(at::kFloat) : logits;
}

// ---- the model the steps run ----

at::Tensor TrainableModelImpl::forward(const at::Tensor& ids) const {
  return model_.forward(ids);
}

// Detaching only cuts the result loose: the forward pass itself still records a graph unless the
// caller holds a NoGradGuard, as logits() does.
at::Tensor TrainableModelImpl::forward_frozen(const at::Tensor& ids) const {
  return forward(ids).detach();
}

ModelArch TrainableModelImpl::arch() const {
  return model_.arch;
}

TrainDtype TrainableModelImpl::dtype() const {
  return train_dtype_of(model_.dtype);
}

// Lists seven entries per layer, attention first, in ascending layer order.
std::vector<ProjectionInfo> TrainableModelImpl::projections() const {
  std::vector<ProjectionInfo> found;
  const auto add = [&](const std::string& path, const ProjLinear& proj) {
    ProjectionInfo info{path, ProjectionInfo::Variant::Plain, 0, 0, 0};
    std::visit(
        [&](const auto& l) {
          using L = std::decay_t<decltype(l)>;
          // `if constexpr` is required because LinearWeights has no LoRA factors and the other
          // branch would not compile for it. A plain projection keeps scale 0.
          if constexpr (std::is_same_v<L, LinearWeights>) {
            info.out_dim = l.weight.size(0);
            info.in_dim = l.weight.size(1);
          } else {
            info.variant = std::is_same_v<L, LoraLinear> ? ProjectionInfo::Variant::Lora
                                                         : ProjectionInfo::Variant::QLora;
            // The sizes come from the factors because a QLoRA base is stored as blocks, not as a
            // tensor with a shape. With A [8, 4096] and B [1024, 8], in_dim is 4096 and out_dim
            // 1024.
            info.out_dim = l.lora_b.weight.size(0);
            info.in_dim = l.lora_a.weight.size(1);
            info.scale = l.scale;
          }
        },
        proj.layer);
    found.push_back(std::move(info));
  };
  const auto& layers = model_.layers;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string attn = layer_name(i) + ".self_attn.";
    const std::string mlp = layer_name(i) + ".mlp.";
    const DecoderLayer& l = layers[i];
    add(attn + "q_proj", l.self_attn.q_proj);
    add(attn + "k_proj", l.self_attn.k_proj);
    add(attn + "v_proj", l.self_attn.v_proj);
    add(attn + "o_proj", l.self_attn.o_proj);
    add(mlp + "gate_proj", l.mlp.gate_proj);
    add(mlp + "up_proj", l.mlp.up_proj);
    add(mlp + "down_proj", l.mlp.down_proj);
  }
  return found;
}

std::expected<Logits, TensorError> TrainableModelImpl::logits(std::span<const std::uint32_t> ids,
                                                              std::int64_t batch,
                                                              std::int64_t seq) {
  // token_tensor relies on this check. Six ids fill [2, 3] but are refused for [2, 4].
  if (batch < 0 || seq < 0 || static_cast<std::size_t>(batch * seq) != ids.size()) {
    return std::unexpected(TensorError::shape(
        fmt::format("{} token ids do not fill [{}, {}]", ids.size(), batch, seq)));
  }
  return torch_guarded<Logits>([&] {
    // Without the guard, the pass would keep intermediate results for a backward step that never
    // comes.
    const at::NoGradGuard no_grad;
    // Both conversions are needed for the raw read below: the pointer must be to f32, and the
    // elements must lie in row-major order without gaps. The vector copies them before `out` is
    // released.
    const at::Tensor out =
        forward_frozen(token_tensor(ids, batch, seq)).to(at::kFloat).contiguous();
    const float* p = out.data_ptr<float>();
    return Logits{out.sizes().vec(), std::vector<float>(p, p + out.numel())};
  });
}

at::Tensor token_tensor(std::span<const std::uint32_t> ids, std::int64_t batch, std::int64_t seq) {
  // The memory starts uninitialised and is filled only by the copy, which runs for ids.size()
  // elements; more ids than batch × seq would write past the end.
  at::Tensor t = at::empty({batch, seq}, at::TensorOptions().dtype(at::kLong));
  std::copy(ids.begin(), ids.end(), t.data_ptr<std::int64_t>());
  return t;
}

// The cast is not checked at run time, so passing a model of another class would be undefined
// behaviour.
TrainableModelImpl& trainable_model_impl(TrainableModel& model) {
  return static_cast<TrainableModelImpl&>(model);
}

std::expected<std::unique_ptr<TrainableModel>, TensorError> build_trainable_model(
    const ModelBuild& build, VarMapImpl& lora_vars, VarMapImpl* train_varmap) {
  const at::ScalarType dtype = scalar_type_of(build.dtype);
  const WeightScope base = WeightScope::over_base(build.fetch, dtype);
  const WeightScope lora = WeightScope::over_vars(lora_vars, dtype);
  // Tested before any loading, since the loaders count on a store in this mode.
  if (build.mode.kind == BuildMode::Kind::FullFineTune && train_varmap == nullptr) {
    return std::unexpected(TensorError::library("FullFineTune requires train_varmap; got None"));
  }
  const BuildContext context = context_for(build, base, lora, train_varmap);
  // Starts out holding an empty model, not an error; each handled case overwrites it, and the
  // default case returns.
  std::expected<DecoderModel, TensorError> model;
  switch (build.shape.arch) {
    case ModelArch::Llama:
      model = build_llama(build.shape, context);
      break;
    case ModelArch::Qwen2:
    case ModelArch::Mistral:
      model = build_windowed(build.shape, context);
      break;
    default:
      return std::unexpected(TensorError::library("unknown architecture"));
  }
  if (!model) return std::unexpected(std::move(model.error()));
  return std::make_unique<TrainableModelImpl>(std::move(*model));
}

namespace {

// Holds no state of its own, so one instance can serve every caller.
class TrainApi final : public TrainTorchApi {
 public:
  std::shared_ptr<VarMap> new_var_map() override { return std::make_shared<VarMapImpl>(); }

  // Seeds torch's default generators, which are shared by the whole process rather than tied to
  // one store. It affects only random draws made afterwards, so it belongs before the variables
  // are created.
  void manual_seed(std::uint64_t seed) override { at::manual_seed(seed); }

  std::expected<std::unique_ptr<TrainableModel>, TensorError> build_model(
      const ModelBuild& build, tensor::TorchVarStore& lora_vars,
      tensor::TorchVarStore* train_varmap) override {
    VarMapImpl* lora = var_map_impl(lora_vars);
    VarMapImpl* full = train_varmap != nullptr ? var_map_impl(*train_varmap) : nullptr;
    // A null train_varmap is allowed here, and build_trainable_model decides whether the mode
    // needs one. A store that was given but is of another kind is an error.
    if (lora == nullptr || (train_varmap != nullptr && full == nullptr)) {
      return std::unexpected(
          TensorError::library("a trainable model is built over the training variable stores"));
    }
    return build_trainable_model(build, *lora, full);
  }

  SftStepApi& sft_step() override { return sft_step_impl(); }

  PreferenceStepApi& preference_step() override { return preference_step_impl(); }
};

TrainTorchApi* open_train_api() {
  // Constructed on the first call, once even with several threads, and kept until the process
  // ends. Callers get a borrowed pointer and must not delete it.
  static TrainApi api;
  return &api;
}

}  // namespace

}  // namespace vornek::train::torch_side

// The default visibility and unmangled name let the symbol be looked up by name in the shared
// library. The `extern "C"` also gives this const object external linkage, which a namespace-scope
// const would otherwise lack. The version sits beside the function pointer, so it can be read
// without calling into the library.
extern "C" __attribute__((visibility("default")))
const VornekTorchTrainEntry vornek_torch_train_entry{vornek::train::k_train_torch_api_version,
                                                     &vornek::train::torch_side::open_train_api};
