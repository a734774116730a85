// The MusicGen model on libtorch: the T5 encoder and its projection to the decoder's width, the
// code decoder with its heads, and the EnCodec codec, loaded in the checkpoint layout's order.

#include "audio/music/torch/musicgen.hpp"

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "audio/music/torch/encodec.hpp"
#include "audio/music/torch/models.hpp"
#include "audio/music/torch/thread_split.hpp"
#include "common/try.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

namespace {

using tensor::TensorError;
using tensor::torch_side::project;
using tensor::torch_side::torch_guarded;

// Shared by the three norms of each decoder layer and the final one, which all go through
// musicgen_norm.
constexpr double k_musicgen_norm_epsilon = 1e-5;

at::Tensor musicgen_norm(const at::Tensor& x, const MusicGenLayerNorm& norm) {
  return tensor::torch_side::layer_norm(x, norm, k_musicgen_norm_epsilon);
}

TensorError musicgen_rank_error(std::string_view what, const at::Tensor& t) {
  return TensorError::shape(fmt::format("{} must have rank 3, got shape {}", what,
                                        tensor::torch_side::shape_text(t.sizes())));
}

// The arithmetic is f32 whatever the map holds; f32 weights are the map's own, not copies.
at::Tensor read_f32(WeightReader& r, const Weights& w, at::IntArrayRef shape,
                    std::string_view name) {
  // A failed read comes back as an undefined tensor, on which `.to` would throw. It is passed on
  // as it is, and the loader asks `r.failed()` once its reads are done.
  at::Tensor t = r.get(w, shape, name);
  return t.defined() ? t.to(at::kFloat) : t;
}

// All four projections are square and without a bias, for self-attention and text attention alike:
// the text states must already have the decoder's width.
MusicGenAttention load_musicgen_attention(WeightReader& r, const Weights& w,
                                          const MusicGenDecoderConfig& c) {
  const std::int64_t h = c.hidden_size;
  MusicGenAttention a;
  a.k_proj = read_f32(r, w, {h, h}, "k_proj.weight");
  a.v_proj = read_f32(r, w, {h, h}, "v_proj.weight");
  a.q_proj = read_f32(r, w, {h, h}, "q_proj.weight");
  a.out_proj = read_f32(r, w, {h, h}, "out_proj.weight");
  a.heads = c.num_attention_heads;
  // The hidden size must be a multiple of the head count, since attend joins the heads back to
  // heads · head_width before `out_proj`. With 1024 and 16 heads the head width is 64 and the
  // scaling 1 / 8.
  a.head_width = h / c.num_attention_heads;
  a.scaling = 1.0 / std::sqrt(static_cast<double>(a.head_width));
  return a;
}

MusicGenLayerNorm load_musicgen_norm(WeightReader& r, const Weights& w, std::int64_t width) {
  return {read_f32(r, w, {width}, "weight"), read_f32(r, w, {width}, "bias")};
}

// [B, T, heads · width] → [B, heads, T, width], contiguous.
at::Tensor musicgen_split_heads(const at::Tensor& z, std::int64_t heads, std::int64_t width) {
  // The reshape has to come before the transpose: reshaping straight to [B, heads, T, width] would
  // mix values of different positions. [2, 5, 1024] with 16 heads becomes [2, 16, 5, 64].
  return z.reshape({z.size(0), z.size(1), heads, width}).transpose(1, 2).contiguous();
}

// The blocks of layer `l` after its self-attention: the attention to the text, then the
// feed-forward block.
at::Tensor musicgen_text_and_feed_forward(const MusicGenDecoderLayer& l, at::Tensor x,
                                          const MusicGenKeyValues& text,
                                          const at::Tensor& text_mask) {
  // Each block normalises its input and adds its result to the unnormalised `x`. The text's keys
  // and values come from the caller, so hidden_states can pass fresh ones and step_logits cached
  // ones.
  x = x + l.encoder_attn.attend(musicgen_norm(x, l.encoder_attn_layer_norm), text, text_mask);
  return x +
         project_split(at::gelu(project_split(musicgen_norm(x, l.final_layer_norm), l.fc1)), l.fc2);
}

// The two feed-forward weights lie directly under the layer's scope and, like the attention's,
// have no bias. They are stored [out, in], so `fc1` widens to ffn_dim and `fc2` narrows back.
MusicGenDecoderLayer load_musicgen_layer(WeightReader& r, const Weights& w,
                                         const MusicGenDecoderConfig& c) {
  const std::int64_t h = c.hidden_size;
  MusicGenDecoderLayer l;
  l.self_attn = load_musicgen_attention(r, w.push("self_attn"), c);
  l.self_attn_layer_norm = load_musicgen_norm(r, w.push("self_attn_layer_norm"), h);
  l.encoder_attn = load_musicgen_attention(r, w.push("encoder_attn"), c);
  l.encoder_attn_layer_norm = load_musicgen_norm(r, w.push("encoder_attn_layer_norm"), h);
  l.fc1 = read_f32(r, w, {c.ffn_dim, h}, "fc1.weight");
  l.fc2 = read_f32(r, w, {h, c.ffn_dim}, "fc2.weight");
  l.final_layer_norm = load_musicgen_norm(r, w.push("final_layer_norm"), h);
  return l;
}

}  // namespace

// Row p holds cos(p · f) for each frequency f, then sin(p · f), with f falling from 1 to 1 /
// 10000. For width 4 the frequencies are 1 and 0.0001, so row 1 is about 0.540, 1.000, 0.841,
// 0.0001. A row depends on its index and the width alone, so a longer table begins with the same
// rows as a shorter one.
at::Tensor sinusoidal_positions(std::int64_t rows, std::int64_t width, const at::Device& device) {
  const std::int64_t half = width / 2;
  // A single frequency is exp(0) = 1: the step, divided by zero there, would make it
  // exp(0 · −∞), NaN.
  const double step = half > 1 ? -std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
  // The exponents are worked out in f64 and rounded once to f32; the products with the positions
  // are then f32.
  const at::Tensor frequencies =
      at::exp(at::arange(half, at::TensorOptions().dtype(at::kDouble)) * step)
          .to(at::kFloat)
          .unsqueeze(0);
  const at::Tensor positions = at::arange(rows, at::TensorOptions().dtype(at::kFloat)).unsqueeze(1);
  const at::Tensor angles = positions * frequencies;
  at::Tensor table = at::cat({at::cos(angles), at::sin(angles)}, 1);
  // An odd width leaves one column that no cosine and sine pair fills; it stays zero.
  if (width % 2 == 1) table = at::cat({table, at::zeros({rows, 1}, at::kFloat)}, 1);
  return table.to(device);
}

// Entries are added to the attention scores: 0 lets a position through and −∞ removes it. The last
// row lines up with the last source position, so with target 2 and source 5 the diagonal is 4: row
// 0 stands for position 3 and is blocked from column 4 only, and row 1 sees everything.
at::Tensor causal_mask(std::int64_t target, std::int64_t source, const at::Device& device) {
  const float blocked = -std::numeric_limits<float>::infinity();
  return at::full({target, source}, blocked, at::TensorOptions().dtype(at::kFloat).device(device))
      .triu(source - target + 1);
}

// An undefined `source` means self-attention, with the keys and values read from `x` itself. The
// ranks are checked first because splitting the heads reads sizes 0 and 1 and assumes the width
// comes last.
std::expected<at::Tensor, TensorError> MusicGenAttention::forward(const at::Tensor& x,
                                                                  const at::Tensor& source,
                                                                  const at::Tensor& mask) const {
  if (x.dim() != 3) return std::unexpected(musicgen_rank_error("attention hidden states", x));
  const at::Tensor& y = source.defined() ? source : x;
  if (y.dim() != 3) return std::unexpected(musicgen_rank_error("attention key/value states", y));
  return attend(x, keys_values(y), mask);
}

// Kept apart from attend so that keys and values can outlive one call: start_cache projects the
// text once for a whole generation, and step_logits projects just the newest position.
MusicGenKeyValues MusicGenAttention::keys_values(const at::Tensor& source) const {
  return {musicgen_split_heads(project_split(source, k_proj), heads, head_width),
          musicgen_split_heads(project_split(source, v_proj), heads, head_width)};
}

// The queries carry the 1 / √head_width factor before the product with the keys, which equals
// scaling the scores afterwards. `kv` may be longer than `x`, as it is in a cached step, where one
// query meets all positions so far. An undefined `mask` blocks nothing.
at::Tensor MusicGenAttention::attend(const at::Tensor& x, const MusicGenKeyValues& kv,
                                     const at::Tensor& mask) const {
  const at::Tensor q = musicgen_split_heads(project_split(x, q_proj) * scaling, heads, head_width);
  const at::Tensor out = attend_split(q, kv.keys, kv.values, mask);
  // The heads must move back behind the positions before they are joined, the reverse of
  // musicgen_split_heads.
  return project_split(out.transpose(1, 2).reshape({x.size(0), x.size(1), heads * head_width}),
                       out_proj);
}

// Makes room for `positions` entries in each layer's self-attention storage: a capacity of 8 asked
// for 9 becomes 16. The text's keys and values have a fixed length and are left alone.
void MusicGenCache::reserve(std::int64_t positions) {
  if (positions <= capacity_) return;
  // Doubled, so that a generation longer than its storage copies what it holds only a few times.
  const std::int64_t grown = std::max(2 * capacity_, positions);
  for (MusicGenKeyValues& kv : self_) {
    for (at::Tensor* held : {&kv.keys, &kv.values}) {
      at::Tensor wider =
          at::empty({held->size(0), held->size(1), grown, held->size(3)}, held->options());
      // Only the first `length_` positions hold data. The rest of the new storage is
      // uninitialised, and step_logits writes a position before it reads it.
      wider.narrow(2, 0, length_).copy_(held->narrow(2, 0, length_));
      *held = std::move(wider);
    }
  }
  // Set after the last tensor has grown: if an allocation throws midway, the old capacity stands
  // and the next call grows them all again.
  capacity_ = grown;
}

// The reads share one WeightReader, which remembers a failure, so the code checks once at the end
// instead of after each tensor. The configuration is checked first because the head width is a
// division by its head count.
std::expected<MusicGenLm, TensorError> MusicGenLm::load(const Weights& scope,
                                                        const MusicGenDecoderConfig& config) {
  if (auto ok = check_musicgen_decoder_config(config); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  MusicGenLm lm;
  lm.config_ = config;
  // With scaling on, a hidden size of 1024 multiplies the embeddings by 32.
  lm.embed_scale_ =
      config.scale_embedding ? std::sqrt(static_cast<double>(config.hidden_size)) : 1.0;
  const std::int64_t h = config.hidden_size;
  const Weights decoder = scope.push("model.decoder");
  WeightReader r;
  for (std::int64_t k = 0; k < config.num_codebooks; ++k) {
    // One row more than the heads have outputs: with a vocabulary of 2048 the decoder can be fed
    // ids 0 to 2048 but predicts only 0 to 2047. The id equal to vocab_size is thus an input only.
    lm.embed_tokens_.push_back(read_f32(r, decoder.push(fmt::format("embed_tokens.{}", k)),
                                        {config.vocab_size + 1, h}, "weight"));
  }
  // The position table is computed, not read from the checkpoint; its length here is a starting
  // size that embedded extends when needed.
  lm.positions_ = sinusoidal_positions(config.max_position_embeddings, h, at::kCPU);
  // Stops at the first layer with a failed read, as the remaining layers could no longer be used.
  for (std::int64_t i = 0; i < config.num_hidden_layers && !r.failed(); ++i) {
    lm.layers_.push_back(load_musicgen_layer(r, decoder.push(fmt::format("layers.{}", i)), config));
  }
  lm.layer_norm_ = load_musicgen_norm(r, decoder.push("layer_norm"), h);
  for (std::int64_t k = 0; k < config.num_codebooks; ++k) {
    lm.lm_heads_.push_back(
        read_f32(r, scope.push(fmt::format("lm_heads.{}", k)), {config.vocab_size, h}, "weight"));
  }
  // Must come before `lm` is returned, since a failed read has left an undefined tensor in it.
  if (r.failed()) return std::unexpected(std::move(*r.failed()));
  return lm;
}

// Turns ids [B, K, T] into the decoder's input [B, T, hidden]: at each time step the vectors of
// all K codebooks are summed into one. `past` is the number of positions already fed, so the new
// ones take rows past to past + T − 1 of the position table.
std::expected<at::Tensor, TensorError> MusicGenLm::embedded(const at::Tensor& ids,
                                                            std::int64_t past) {
  if (ids.dim() != 3) return std::unexpected(musicgen_rank_error("decoder input ids", ids));
  if (ids.size(1) != config_.num_codebooks) {
    return std::unexpected(
        TensorError::shape(fmt::format("decoder input ids hold {} codebooks, the decoder has {}",
                                       ids.size(1), config_.num_codebooks)));
  }
  const std::int64_t batch = ids.size(0);
  const std::int64_t t = ids.size(2);
  at::Tensor x = at::zeros({batch, t, config_.hidden_size}, at::kFloat);
  for (std::int64_t k = 0; k < config_.num_codebooks; ++k) {
    x = x +
        at::embedding(embed_tokens_[static_cast<std::size_t>(k)], ids.select(1, k).to(at::kLong));
  }
  // Scales the token vectors alone; the position rows are added afterwards, unscaled.
  x = x * embed_scale_;
  const std::int64_t needed = past + t;
  // With 2048 rows, feeding position 2048 needs 2049 and rebuilds the table at 4096. The rebuild
  // writes a member shared by everything that uses this decoder, so calls on one decoder must not
  // overlap.
  if (positions_.size(0) < needed) {
    // At least doubled, so that a long generation rebuilds it only a few times.
    positions_ = sinusoidal_positions(std::max(2 * positions_.size(0), needed), config_.hidden_size,
                                      positions_.device());
  }
  return x + positions_.narrow(0, past, t).unsqueeze(0);
}

// Gives one logits tensor per codebook, in codebook order. The projection works on the last
// dimension, so `hidden` may hold all positions [B, T, hidden] or a single one [B, hidden].
std::vector<at::Tensor> MusicGenLm::heads_of(const at::Tensor& hidden) const {
  std::vector<at::Tensor> logits;
  for (const at::Tensor& head : lm_heads_) logits.push_back(project_split(hidden, head));
  return logits;
}

// The pass without a cache: every position goes through every layer, and the text's keys and
// values are projected anew on each call. It takes no text mask, so the states of all batch rows
// must be free of padding.
std::expected<at::Tensor, TensorError> MusicGenLm::hidden_states(const at::Tensor& ids,
                                                                 const at::Tensor& encoder_states,
                                                                 std::int64_t past) {
  VORNEK_TRY_VALUE(embeddings, embedded(ids, past));
  if (encoder_states.dim() != 3) {
    return std::unexpected(musicgen_rank_error("attention key/value states", encoder_states));
  }
  at::Tensor x = std::move(*embeddings);
  // The mask covers just the positions in `ids`. `past` moves the position rows but brings no
  // earlier keys with it.
  const at::Tensor mask = causal_mask(x.size(1), x.size(1), x.device());
  for (const MusicGenDecoderLayer& l : layers_) {
    const at::Tensor normed = musicgen_norm(x, l.self_attn_layer_norm);
    x = x + l.self_attn.attend(normed, l.self_attn.keys_values(normed), mask);
    x = musicgen_text_and_feed_forward(l, x, l.encoder_attn.keys_values(encoder_states), {});
  }
  return musicgen_norm(x, layer_norm_);
}

std::expected<std::vector<at::Tensor>, TensorError> MusicGenLm::forward(
    const at::Tensor& ids, const at::Tensor& encoder_states, std::int64_t past) {
  VORNEK_TRY_VALUE(hidden, hidden_states(ids, encoder_states, past));
  return heads_of(*hidden);
}

std::expected<std::vector<at::Tensor>, TensorError> MusicGenLm::last_logits(
    const at::Tensor& ids, const at::Tensor& encoder_states) {
  VORNEK_TRY_VALUE(hidden, hidden_states(ids, encoder_states));
  // An empty sequence has no last position; the index below would come out as −1.
  if (hidden->size(1) == 0) {
    return std::unexpected(TensorError::shape("decoder input ids hold no position"));
  }
  // The heads are as wide as the vocabulary: only the last position's are needed.
  return heads_of(hidden->select(1, hidden->size(1) - 1));
}

// Prepares one batch row per text: the texts' keys and values are projected here, once, and each
// layer gets empty self-attention storage for `capacity` positions. The decoder itself is not
// changed.
std::expected<MusicGenCache, TensorError> MusicGenLm::start_cache(std::span<const at::Tensor> texts,
                                                                  std::int64_t capacity) const {
  if (texts.empty()) return std::unexpected(TensorError::shape("a decoder cache needs a text"));
  const std::int64_t h = config_.hidden_size;
  std::int64_t longest = 0;
  for (const at::Tensor& text : texts) {
    // A text needs at least one position: a row whose mask blocks everything would give a softmax
    // over −∞ alone, which is NaN.
    if (text.dim() != 3 || text.size(0) != 1 || text.size(1) < 1 || text.size(2) != h) {
      return std::unexpected(
          TensorError::shape(fmt::format("encoder states of shape {}, the decoder needs [1, S, {}]",
                                         tensor::torch_side::shape_text(text.sizes()), h)));
    }
    longest = std::max(longest, text.size(1));
  }
  const auto batch = static_cast<std::int64_t>(texts.size());
  // The rows' texts side by side, a shorter one padded with zeros that its mask hides: the
  // padding's weights are exactly 0 after the softmax, so a row attends to its own text alone.
  at::Tensor padded = at::zeros({batch, longest, h}, at::kFloat);
  // The two middle axes of size 1 broadcast the mask over the heads and the query positions.
  at::Tensor mask = at::zeros({batch, 1, 1, longest}, at::kFloat);
  bool masked = false;
  for (std::int64_t r = 0; r < batch; ++r) {
    const at::Tensor& text = texts[static_cast<std::size_t>(r)];
    padded[r].narrow(0, 0, text.size(1)).copy_(text[0]);
    if (text.size(1) < longest) {
      // For texts of 5 and 3 positions, the second row gets −∞ in columns 3 and 4.
      mask[r]
          .narrow(-1, text.size(1), longest - text.size(1))
          .fill_(-std::numeric_limits<float>::infinity());
      masked = true;
    }
  }
  MusicGenCache cache;
  cache.batch_ = batch;
  cache.capacity_ = std::max<std::int64_t>(capacity, 1);
  // With texts of equal length the mask stays undefined, and the text attention runs without one.
  if (masked) cache.text_mask_ = mask;
  for (const MusicGenDecoderLayer& l : layers_) {
    cache.text_.push_back(l.encoder_attn.keys_values(padded));
    const MusicGenAttention& a = l.self_attn;
    const auto storage = [&] {
      return at::empty({batch, a.heads, cache.capacity_, a.head_width}, at::kFloat);
    };
    cache.self_.push_back({storage(), storage()});
  }
  return cache;
}

// Feeds one position per batch row and returns its logits, the same position hidden_states would
// compute from the whole sequence. Each layer appends its new key and value to the cache and
// attends over all held so far, so the cache must come from this decoder's start_cache and see the
// positions in order.
std::expected<std::vector<at::Tensor>, TensorError> MusicGenLm::step_logits(const at::Tensor& ids,
                                                                            MusicGenCache& cache) {
  const std::int64_t batch = cache.batch_;
  if (ids.dim() != 3 || ids.size(0) != batch || ids.size(2) != 1) {
    return std::unexpected(
        TensorError::shape(fmt::format("decoder step ids of shape {}, the cache needs [{}, K, 1]",
                                       tensor::torch_side::shape_text(ids.sizes()), batch)));
  }
  const std::int64_t past = cache.length_;
  // Runs before the cache is touched, so ids with the wrong number of codebooks leave it as it
  // was.
  VORNEK_TRY_VALUE(embeddings, embedded(ids, past));
  cache.reserve(past + 1);
  at::Tensor x = std::move(*embeddings);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const MusicGenDecoderLayer& l = layers_[i];
    const at::Tensor normed = musicgen_norm(x, l.self_attn_layer_norm);
    const MusicGenKeyValues fresh = l.self_attn.keys_values(normed);
    MusicGenKeyValues& held = cache.self_[i];
    // The new entry has to be stored before `seen` is read, because the position also attends to
    // itself.
    held.keys.narrow(2, past, 1).copy_(fresh.keys);
    held.values.narrow(2, past, 1).copy_(fresh.values);
    // The new position sees every position fed before it and itself: no mask.
    const MusicGenKeyValues seen{held.keys.narrow(2, 0, past + 1),
                                 held.values.narrow(2, 0, past + 1)};
    x = x + l.self_attn.attend(normed, seen, {});
    x = musicgen_text_and_feed_forward(l, x, cache.text_[i], cache.text_mask_);
  }
  // Advanced only after all layers have stored their entry. If a layer throws, the length still
  // says `past`, and the next call writes over the same slot.
  cache.length_ = past + 1;
  return heads_of(musicgen_norm(x, layer_norm_).select(1, 0));
}

namespace {

std::vector<float> musicgen_values(const at::Tensor& t) {
  return tensor::torch_side::host_of_tensor(t).values;
}

// The ids as a (1, rows, columns) integer tensor, after each was checked below `limit`.
std::expected<at::Tensor, TensorError> musicgen_ids(std::span<const std::uint32_t> ids,
                                                    std::int64_t rows, std::size_t columns,
                                                    std::int64_t limit, std::string_view what) {
  // The ids come row by row: for 4 codebooks of 3 steps, the first 3 of 12 values belong to
  // codebook 0. The overflow test matters because a wrapped product could happen to equal the
  // number of ids.
  std::size_t count = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(rows), columns, &count) ||
      count != ids.size()) {
    return std::unexpected(TensorError::shape(fmt::format(
        "{} hold {} values, {} codebooks of {} take {}", what, ids.size(), rows, columns, count)));
  }
  at::Tensor out = at::empty({1, rows, static_cast<std::int64_t>(columns)}, at::kLong);
  // The fresh tensor is contiguous and holds exactly `count` values, the number of ids, so the
  // running pointer ends at its end.
  std::int64_t* p = out.data_ptr<std::int64_t>();
  for (const std::uint32_t id : ids) {
    if (id >= limit) {
      return std::unexpected(
          TensorError::shape(fmt::format("{} hold {}, which is not below {}", what, id, limit)));
    }
    *p++ = id;
  }
  return out;
}

// Both halves of the guidance as batch rows 0 (conditional) and 1 (unconditional), fed the same
// codes: one pass of the weights per step serves both.
class MusicGenGuidedSteps final : public TorchMusicGenSteps {
 public:
  // Owns the cache but only refers to the decoder, which lives inside the model: the model must
  // outlive each generation started from it.
  MusicGenGuidedSteps(MusicGenLm& decoder, MusicGenCache cache)
      : decoder_(decoder), cache_(std::move(cache)) {}

  // Takes one code per codebook, advances the cache by one position and returns the logits of both
  // halves for the next choice of codes.
  std::expected<GuidedLogits, TensorError> next(std::span<const std::uint32_t> codes) override {
    const MusicGenDecoderConfig& d = decoder_.config();
    return torch_guarded<GuidedLogits>([&]() -> std::expected<GuidedLogits, TensorError> {
      // The cache's tensors were made in inference mode, and torch refuses in-place writes to such
      // tensors outside it, so each step has to enter the mode again.
      c10::InferenceMode inference;
      VORNEK_TRY_VALUE(input,
                       musicgen_ids(codes, d.num_codebooks, 1, d.vocab_size + 1, "decoder codes"));
      VORNEK_TRY_VALUE(logits,
                       decoder_.step_logits(input->expand({cache_.batch(), -1, -1}), cache_));
      GuidedLogits out;
      for (const at::Tensor& l : *logits) {
        // Row 0 is conditional and row 1 unconditional, as start_guided orders the texts.
        out.conditional.push_back(musicgen_values(l.select(0, 0)));
        out.unconditional.push_back(musicgen_values(l.select(0, 1)));
      }
      return out;
    });
  }

 private:
  MusicGenLm& decoder_;
  MusicGenCache cache_;
};

// The text encoder's width to the decoder's; both undefined when the widths agree.
struct MusicGenProjection {
  at::Tensor weight, bias;
};

// Stands between the interface's host arrays and the torch modules. decoder_ is shared by
// last_logits and all generations from start_guided, and its position table may grow during any of
// them.
class MusicGenModel final : public TorchMusicGen {
 public:
  MusicGenModel(MusicGenConfig config, std::unique_ptr<TorchTextEncoder> text_encoder,
                EncodecCodec audio_encoder, MusicGenLm decoder, MusicGenProjection enc_to_dec)
      : config_(std::move(config)),
        text_encoder_(std::move(text_encoder)),
        audio_encoder_(std::move(audio_encoder)),
        decoder_(std::move(decoder)),
        enc_to_dec_(std::move(enc_to_dec)) {}

  std::expected<HostArray, TensorError> encode_text(std::span<const std::uint32_t> ids) override {
    auto encoded = text_encoder_->encode(ids);
    // Returns both a failure and a finished result: without a projection weight the encoder's
    // states already have the decoder's width.
    if (!encoded || !enc_to_dec_.weight.defined()) return encoded;
    return torch_guarded<HostArray>([&]() -> std::expected<HostArray, TensorError> {
      c10::InferenceMode inference;
      VORNEK_TRY_VALUE(states, tensor::torch_side::tensor_of_host(*encoded, "text encoder states"));
      return tensor::torch_side::host_of_tensor(
          project(*states, enc_to_dec_.weight, enc_to_dec_.bias));
    });
  }

  // Runs the whole sequence again on each call and keeps no state, unlike start_guided. `ids`
  // holds num_codebooks · steps values, codebook by codebook, and the result has one logits vector
  // per codebook for the last step.
  std::expected<std::vector<std::vector<float>>, TensorError> last_logits(
      std::span<const std::uint32_t> ids, std::size_t steps,
      const HostArray& encoder_states) override {
    const MusicGenDecoderConfig& d = config_.decoder;
    const auto& shape = encoder_states.shape;
    if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] != d.hidden_size) {
      return std::unexpected(TensorError::shape(
          fmt::format("encoder states of shape [{}], the decoder needs [1, S, {}]",
                      fmt::join(shape, ", "), d.hidden_size)));
    }
    if (steps == 0) return std::unexpected(TensorError::shape("decoder input ids hold no step"));
    return torch_guarded<std::vector<std::vector<float>>>(
        [&]() -> std::expected<std::vector<std::vector<float>>, TensorError> {
          c10::InferenceMode inference;
          VORNEK_TRY_VALUE(input, musicgen_ids(ids, d.num_codebooks, steps, d.vocab_size + 1,
                                               "decoder input ids"));
          VORNEK_TRY_VALUE(states,
                           tensor::torch_side::tensor_of_host(encoder_states, "encoder states"));
          VORNEK_TRY_VALUE(logits, decoder_.last_logits(*input, *states));
          std::vector<std::vector<float>> out;
          for (const at::Tensor& l : *logits) out.push_back(musicgen_values(l.select(0, 0)));
          return out;
        });
  }

  std::expected<std::unique_ptr<TorchMusicGenSteps>, TensorError> start_guided(
      const HostArray& conditional, const HostArray& unconditional,
      std::size_t positions) override {
    return torch_guarded<std::unique_ptr<TorchMusicGenSteps>>(
        [&]() -> std::expected<std::unique_ptr<TorchMusicGenSteps>, TensorError> {
          c10::InferenceMode inference;
          VORNEK_TRY_VALUE(c, tensor::torch_side::tensor_of_host(conditional, "encoder states"));
          VORNEK_TRY_VALUE(u, tensor::torch_side::tensor_of_host(unconditional, "encoder states"));
          // A clip longer than the table is rare: its storage grows when it gets there.
          const auto rows =
              static_cast<std::size_t>(std::max<std::int64_t>(decoder_.position_rows(), 1));
          // The smaller value is taken before the conversion to a signed type, so a huge
          // `positions` cannot turn negative. With 2048 rows, a request for 5000 positions starts
          // with storage for 2048.
          const auto capacity = static_cast<std::int64_t>(std::min(positions, rows));
          const at::Tensor texts[] = {*c, *u};
          VORNEK_TRY_VALUE(cache, decoder_.start_cache(texts, capacity));
          return std::make_unique<MusicGenGuidedSteps>(decoder_, std::move(*cache));
        });
  }

  // Codes must lie below codebook_size: the extra id the decoder accepts as input has no codebook
  // vector, so the caller has to take it out first.
  std::expected<std::vector<float>, TensorError> decode_codes(std::span<const std::uint32_t> codes,
                                                              std::size_t frames) override {
    const EncodecConfig& c = config_.audio_codec;
    return torch_guarded<std::vector<float>>(
        [&]() -> std::expected<std::vector<float>, TensorError> {
          // An empty clip gives an empty waveform without running the convolutions. Zero frames
          // with codes present go on to musicgen_ids, which refuses the count.
          if (frames == 0 && codes.empty()) return std::vector<float>{};
          c10::InferenceMode inference;
          VORNEK_TRY_VALUE(input,
                           musicgen_ids(codes, c.num_codebooks, frames, c.codebook_size, "codes"));
          // Keeps the first audio channel of the single batch row.
          return musicgen_values(audio_encoder_.decode(*input).select(0, 0).select(0, 0));
        });
  }

  // The table's present length, which rises once a generation has run past it.
  std::size_t position_rows() const override {
    return static_cast<std::size_t>(decoder_.position_rows());
  }

 private:
  MusicGenConfig config_;
  std::unique_ptr<TorchTextEncoder> text_encoder_;
  EncodecCodec audio_encoder_;
  MusicGenLm decoder_;
  MusicGenProjection enc_to_dec_;
};

// Loads the parts one after another, and the first that fails ends the load with its error. The
// text encoder gets the map and the outer scope itself, while the other parts read from scopes
// pushed below `root`.
std::expected<std::unique_ptr<TorchMusicGen>, TensorError> load_musicgen(
    const MusicGenConfig& config, const WeightMapImpl& map, std::string_view scope) {
  if (auto ok = check_musicgen_config(config); !ok) return std::unexpected(std::move(ok.error()));
  const Weights root(map, std::string(scope));
  VORNEK_TRY_VALUE(text_encoder, build_text_encoder_model(config.text_encoder, map, scope));
  VORNEK_TRY_VALUE(audio_encoder,
                   EncodecCodec::load(root.push("audio_encoder"), config.audio_codec));
  VORNEK_TRY_VALUE(decoder, MusicGenLm::load(root.push("decoder"), config.decoder));
  MusicGenProjection enc_to_dec;
  const std::int64_t h = config.decoder.hidden_size;
  const std::int64_t text_width = config.text_encoder.d_model;
  // A 768-wide text encoder before a 1024-wide decoder needs a weight of [1024, 768]. When the
  // widths agree nothing is read, and the undefined weight tells encode_text to skip the
  // projection.
  if (text_width != h) {
    WeightReader r;
    const Weights projection = root.push("enc_to_dec_proj");
    enc_to_dec.weight = read_f32(r, projection, {h, text_width}, "weight");
    enc_to_dec.bias = read_f32(r, projection, {h}, "bias");
    if (r.failed()) return std::unexpected(std::move(*r.failed()));
  }
  return std::make_unique<MusicGenModel>(config, std::move(*text_encoder),
                                         std::move(*audio_encoder), std::move(*decoder),
                                         std::move(enc_to_dec));
}

}  // namespace

std::expected<std::unique_ptr<TorchMusicGen>, TensorError> build_musicgen_model(
    const MusicGenConfig& config, const WeightMapImpl& weights, std::string_view scope) {
  return torch_guarded<std::unique_ptr<TorchMusicGen>>(
      [&] { return load_musicgen(config, weights, scope); });
}

}  // namespace vornek::audio::music::torch_side
