// The BERT encoder on libtorch: embeddings (word, position, token type) under a layer norm, then
// post-norm layers of self-attention over the unpadded positions and a feed-forward block.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <cmath>

#include "tensor/torch/model_parts.hpp"
#include "tensor/torch/layer_norm.hpp"
#include "tensor/torch/models.hpp"

namespace vornek::tensor::torch_side {

namespace {

// `weight` is [out, in] and `bias` is [out], the layout `at::linear` takes.
struct Dense {
  at::Tensor weight, bias;
};
using Norm = LayerNormWeights;

// The first four projections and `attention_norm` serve the attention block; `intermediate`,
// `output` and `output_norm` serve the feed-forward block after it.
struct EncoderLayer {
  Dense query, key, value, attention_out, intermediate, output;
  Norm attention_norm, output_norm;
};

// Keeps nothing between calls: `load` fills the public tensors, and each `forward` checks its
// spans, then computes the whole batch from them.
class Encoder final : public TorchEncoder {
 public:
  explicit Encoder(EncoderShape shape) : s_(shape) {}

  at::Tensor words, positions, types;
  Norm embedding_norm;
  std::vector<EncoderLayer> layers;

  // The three spans are row-major, one row of `length` cells for each text. The answer is batch ·
  // length · hidden_size floats in the same order, padded positions included.
  std::expected<std::vector<float>, TensorError> forward(std::int64_t batch, std::int64_t length,
                                                         std::span<const std::int64_t> ids,
                                                         std::span<const std::int64_t> type_ids,
                                                         std::span<const float> mask) override {
    const auto cells = static_cast<std::size_t>(batch * length);
    // The sign tests are not covered by the size tests: −2 × −3 also makes 6 cells and would match
    // spans of six.
    if (batch <= 0 || length <= 0 || ids.size() != cells || type_ids.size() != cells ||
        mask.size() != cells) {
      return std::unexpected(TensorError::shape(fmt::format(
          "a batch of {} × {} needs that many ids, type ids and mask cells", batch, length)));
    }
    // Ids beyond the tables, or a length beyond the position table, make torch's lookup throw; the
    // guard turns that into an error.
    return torch_guarded<std::vector<float>>(
        [&] { return run(batch, length, ids, type_ids, mask); });
  }

 private:
  at::Tensor norm(const at::Tensor& x, const Norm& n) const {
    return layer_norm(x, n, s_.layer_norm_eps);
  }

  std::vector<float> run(std::int64_t batch, std::int64_t length, std::span<const std::int64_t> ids,
                         std::span<const std::int64_t> type_ids, std::span<const float> mask) {
    at::NoGradGuard no_grad;
    // Copies the borrowed span into a tensor of its own, shaped batch × length.
    auto longs = [&](std::span<const std::int64_t> v) {
      return at::from_blob(const_cast<std::int64_t*>(v.data()), {batch, length}, at::kLong).clone();
    };
    const at::Tensor id = longs(ids);
    const at::Tensor type = longs(type_ids);
    // Each text counts its positions from 0. The lookup gives length × hidden, and the added
    // leading axis spreads it over the batch.
    const at::Tensor pos = at::arange(length, at::kLong);
    at::Tensor x = at::embedding(words, id) + at::embedding(types, type) +
                   at::embedding(positions, pos).unsqueeze(0);
    x = norm(x, embedding_norm);
    // Padded keys get a large negative score, as the published models do, so a text's states
    // do not depend on how much padding its batch-mates brought.
    const at::Tensor keep =
        at::from_blob(const_cast<float*>(mask.data()), {batch, 1, 1, length}, at::kFloat).clone();
    // A mask cell of 1 gives a bias of 0 and a cell of 0 gives −10000, whose softmax weight
    // vanishes in f32 beside any kept key. The shape batch × 1 × 1 × length applies it to the keys
    // of every head and query; padded queries are still computed.
    const at::Tensor bias = (1.0 - keep) * -10000.0;
    const std::int64_t heads = s_.heads;
    // Exact, since `load` refuses a hidden size that the heads do not divide: 768 over 12 heads
    // gives 64.
    const std::int64_t d = s_.hidden_size / heads;
    // The reshape must come before the transpose: it cuts each position's features into heads, and
    // the transpose then brings the heads forward so that `matmul` treats them as batch axes.
    auto split = [&](const at::Tensor& y) {
      return y.reshape({batch, length, heads, d}).transpose(1, 2);  // B × heads × L × d
    };
    for (const EncoderLayer& l : layers) {
      const at::Tensor q = split(project(x, l.query.weight, l.query.bias));
      const at::Tensor k = split(project(x, l.key.weight, l.key.bias));
      const at::Tensor v = split(project(x, l.value.weight, l.value.bias));
      // Scores are divided by √d first (by 8 for d = 64) and the bias is added afterwards, so the
      // padding penalty keeps its full size.
      const at::Tensor scores = at::matmul(q, k.transpose(-1, -2)) / std::sqrt(double(d)) + bias;
      // Undoes `split`: the heads go back beside their features before the reshape joins them into
      // one hidden-size row for each position.
      const at::Tensor context = at::matmul(at::softmax(scores, -1), v)
                                     .transpose(1, 2)
                                     .reshape({batch, length, s_.hidden_size});
      // The sum with the input is normalised, not the input beforehand, so the feed-forward block
      // below starts from a normed `x`.
      x = norm(x + project(context, l.attention_out.weight, l.attention_out.bias),
               l.attention_norm);
      // The last argument matters to Elu and LeakyRelu alone; the other activations ignore the 0.
      const at::Tensor inner =
          activate(project(x, l.intermediate.weight, l.intermediate.bias), s_.activation, 0);
      x = norm(x + project(inner, l.output.weight, l.output.bias), l.output_norm);
    }
    // The copy below reads through a raw pointer, which is only in row-major order when the tensor
    // is contiguous.
    const at::Tensor out = x.contiguous();
    const float* p = out.data_ptr<float>();
    return std::vector<float>(p, p + out.numel());
  }

  EncoderShape s_;
};

// Fetches everything in f32, whatever the file's type, so `project` has no conversion to make at
// run time.
std::expected<std::unique_ptr<TorchEncoder>, TensorError> load(const EncoderShape& s,
                                                               const WeightFetch& fetch) {
  // `heads <= 0` is tested first, which also keeps the remainder from dividing by zero.
  if (s.heads <= 0 || s.hidden_size % s.heads != 0) {
    return std::unexpected(TensorError::shape(fmt::format(
        "hidden size {} is not a multiple of {} attention heads", s.hidden_size, s.heads)));
  }
  at::NoGradGuard no_grad;
  auto model = std::make_unique<Encoder>(s);
  std::optional<TensorError> failed;
  // After the first failure nothing more is fetched, and the calls that follow return undefined
  // tensors.
  auto get = [&](const std::string& name, std::vector<std::int64_t> shape) {
    if (failed) return at::Tensor();
    auto w = fetch_weight(fetch, name, std::move(shape), at::kFloat);
    if (!w) {
      failed = std::move(w.error());
      return at::Tensor();
    }
    return std::move(*w);
  };
  const std::int64_t h = s.hidden_size;
  // Takes the output width before the input width, matching the weight's [out, in] shape.
  auto dense = [&](const std::string& name, std::int64_t out, std::int64_t in) {
    Dense d;
    d.weight = get(name + ".weight", {out, in});
    d.bias = get(name + ".bias", {out});
    return d;
  };
  auto norm = [&](const std::string& name) {
    Norm n;
    n.weight = get(name + ".weight", {h});
    n.bias = get(name + ".bias", {h});
    return n;
  };
  model->words = get("embeddings.word_embeddings.weight", {s.vocab_size, h});
  model->positions = get("embeddings.position_embeddings.weight", {s.max_positions, h});
  model->types = get("embeddings.token_type_embeddings.weight", {s.type_vocab_size, h});
  model->embedding_norm = norm("embeddings.LayerNorm");
  // A layer that fails halfway is still pushed with undefined tensors. This is harmless: the loop
  // then ends and the model is dropped below.
  for (std::int64_t i = 0; i < s.layers && !failed; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    EncoderLayer l;
    l.query = dense(p + "attention.self.query", h, h);
    l.key = dense(p + "attention.self.key", h, h);
    l.value = dense(p + "attention.self.value", h, h);
    l.attention_out = dense(p + "attention.output.dense", h, h);
    l.attention_norm = norm(p + "attention.output.LayerNorm");
    // Widens from hidden to intermediate size; `output` brings it back, so that the residual sum
    // fits.
    l.intermediate = dense(p + "intermediate.dense", s.intermediate_size, h);
    l.output = dense(p + "output.dense", h, s.intermediate_size);
    l.output_norm = norm(p + "output.LayerNorm");
    model->layers.push_back(std::move(l));
  }
  // The single check for all fetches above, the embeddings included.
  if (failed) return std::unexpected(std::move(*failed));
  return model;
}

}  // namespace

std::expected<std::unique_ptr<TorchEncoder>, TensorError> build_encoder(const EncoderShape& shape,
                                                                        const WeightFetch& fetch) {
  return torch_guarded<std::unique_ptr<TorchEncoder>>([&] { return load(shape, fetch); });
}

}  // namespace vornek::tensor::torch_side
