// The supervised and the DPO training step, which JavaScript does not reach yet, for
// bench/train_step.js and bench/train_pref.js: a random Llama built in the libtorch library with
// LoRA on every projection, and the timings of its steps on random batches.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "napi/module_register.hpp"
#include "test_support.hpp"
#include "train/preference_step_api.hpp"
#include "train/sft_step_api.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::test {

namespace {

using napi::from_napi;
using napi::to_napi;

napi::Error step_failure(const std::string& text) {
  return napi::Error(napi::Status::GenericFailure, text);
}

// The base weights of `shape`, random normal (σ 0.02) but the norms (ones), made on request.
class RandomBase {
 public:
  explicit RandomBase(const train::ModelShape& shape) : shape_(shape) {}

  std::expected<train::BaseWeight, tensor::TensorError> operator()(const std::string& name) {
    const auto h = static_cast<std::int64_t>(shape_.hidden_size);
    const auto f = static_cast<std::int64_t>(shape_.intermediate_size);
    const auto v = static_cast<std::int64_t>(shape_.vocab_size);
    const auto kv = h / static_cast<std::int64_t>(shape_.num_attention_heads) *
                    static_cast<std::int64_t>(shape_.num_key_value_heads);
    const auto ends = [&](const char* tail) { return name.ends_with(tail); };
    std::vector<std::int64_t> dims;
    if (ends("embed_tokens.weight") || ends("lm_head.weight")) {
      dims = {v, h};
    } else if (ends("q_proj.weight") || ends("o_proj.weight")) {
      dims = {h, h};
    } else if (ends("k_proj.weight") || ends("v_proj.weight")) {
      dims = {kv, h};
    } else if (ends("gate_proj.weight") || ends("up_proj.weight")) {
      dims = {f, h};
    } else if (ends("down_proj.weight")) {
      dims = {h, f};
    } else if (ends("norm.weight")) {
      dims = {h};
    } else {
      return std::unexpected(tensor::TensorError::format("no weight " + name));
    }
    std::int64_t count = 1;
    for (const std::int64_t d : dims) count *= d;
    std::vector<float>& values = held_.emplace_back(static_cast<std::size_t>(count), 1.0f);
    if (!ends("norm.weight")) {
      std::normal_distribution<float> normal(0.0f, 0.02f);
      for (float& x : values) x = normal(random_);
    }
    parameters_ += count;
    return train::BaseWeight{
        tensor::Dtype::F32,
        dims,
        {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(float)}};
  }

  std::int64_t parameters() const noexcept { return parameters_; }

 private:
  train::ModelShape shape_;
  std::mt19937 random_{7};
  std::vector<std::vector<float>> held_;
  std::int64_t parameters_ = 0;
};

// The nine sizes both timing exports take: hidden, layers, heads, feedForward, vocab, seq,
// batch, steps, rank.
struct BenchSizes {
  std::int64_t hidden, layers, heads, feed_forward, vocab, seq, batch, steps, rank;
};

Result<BenchSizes> sizes_of(napi_env env, napi_callback_info info) {
  auto call = args<9>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  std::int64_t n[9];
  for (int i = 0; i < 9; ++i) {
    auto value = from_napi<double>(env, call->args[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    n[i] = static_cast<std::int64_t>(*value);
  }
  return BenchSizes{n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]};
}

train::ModelBuild bench_build(const BenchSizes& n, std::vector<std::string> targets) {
  train::ModelBuild build;
  build.shape.arch = train::ModelArch::Llama;
  build.shape.vocab_size = static_cast<std::uint64_t>(n.vocab);
  build.shape.hidden_size = static_cast<std::uint64_t>(n.hidden);
  build.shape.intermediate_size = static_cast<std::uint64_t>(n.feed_forward);
  build.shape.num_hidden_layers = static_cast<std::uint64_t>(n.layers);
  build.shape.num_attention_heads = static_cast<std::uint64_t>(n.heads);
  build.shape.num_key_value_heads = static_cast<std::uint64_t>(n.heads);
  build.shape.max_position_embeddings = static_cast<std::uint64_t>(n.seq);
  build.lora = {static_cast<std::uint64_t>(n.rank), 2.0f * static_cast<float>(n.rank),
                std::move(targets)};
  return build;
}

const std::vector<std::string> k_every_projection = {"q_proj",    "k_proj",  "v_proj",   "o_proj",
                                                     "gate_proj", "up_proj", "down_proj"};

// The model under training: LoRA factors on every projection over random base weights, and
// AdamW over the factors.
struct BenchModel {
  std::int64_t base_parameters = 0;
  double trainable = 0;
  std::shared_ptr<train::VarMap> store;
  std::unique_ptr<train::TrainableModel> model;
  std::unique_ptr<tensor::TorchOptimizer> optimizer;
};

Result<BenchModel> bench_model(train::TrainTorchApi& api, const BenchSizes& n) {
  train::ModelBuild build = bench_build(n, k_every_projection);
  RandomBase base(build.shape);
  build.fetch = std::ref(base);
  api.manual_seed(1);
  BenchModel out;
  out.store = api.new_var_map();
  auto model = api.build_model(build, *out.store, nullptr);
  if (!model) return std::unexpected(step_failure(model.error().message()));
  out.model = std::move(*model);
  out.base_parameters = base.parameters();
  for (const std::string& name : out.store->names()) {
    auto values = out.store->values(name);
    if (values) out.trainable += static_cast<double>(values->size());
  }
  const std::vector<std::string> names = out.store->names();
  auto optimizer = out.store->new_adamw(names, {1e-4, 0.9, 0.999, 1e-8, 0.01});
  if (!optimizer) return std::unexpected(step_failure(optimizer.error().message()));
  out.optimizer = std::move(*optimizer);
  return out;
}

// Random rows of `n.batch` × `n.seq` tokens, every position trained; `draw` fills them anew.
struct RandomRows {
  RandomRows(const BenchSizes& n, std::uint32_t seed)
      : ids(static_cast<std::size_t>(n.batch * n.seq)),
        labels(ids.size()),
        random(seed),
        token(0, static_cast<std::uint32_t>(n.vocab - 1)) {}
  void draw() {
    for (std::size_t i = 0; i < ids.size(); ++i) labels[i] = ids[i] = token(random);
  }
  std::vector<std::uint32_t> ids;
  std::vector<std::int64_t> labels;
  std::mt19937 random;
  std::uniform_int_distribution<std::uint32_t> token;
};

// What every step ends with here (no accumulation): the clipping and the AdamW update.
std::expected<void, napi::Error> bench_update(train::TrainTorchApi& api, BenchModel& m) {
  auto clipped = api.sft_step().clip_lora_gradients(*m.store, 1.0f);
  if (!clipped) return std::unexpected(step_failure(clipped.error().message()));
  m.optimizer->set_learning_rate(1e-4);
  if (auto updated = m.optimizer->step(); !updated) {
    return std::unexpected(step_failure(updated.error().message()));
  }
  return {};
}

// trainStepTimings(hidden, layers, heads, feedForward, vocab, seq, batch, steps, rank):
// [base parameters, trainable parameters, seconds of each step]. A step is what a supervised
// step without accumulation does: the forward pass, the masked next-token loss, the backward
// pass, the clipping of the LoRA gradients and the AdamW update.
Result<napi_value> js_train_step_timings(napi_env env, napi_callback_info info) {
  auto n = sizes_of(env, info);
  if (!n) return std::unexpected(std::move(n.error()));
  auto api = train::train_torch_api();
  if (!api) return std::unexpected(step_failure(api.error().message()));
  auto m = bench_model(**api, *n);
  if (!m) return std::unexpected(std::move(m.error()));
  RandomRows rows(*n, 3);
  std::vector<double> out{static_cast<double>(m->base_parameters), m->trainable};
  for (std::int64_t s = 0; s < n->steps; ++s) {
    rows.draw();
    const auto start = std::chrono::steady_clock::now();
    auto loss = (*api)->sft_step().loss_and_backward(*m->model, rows.ids, rows.labels, n->batch,
                                                     n->seq, 1.0);
    if (!loss) return std::unexpected(step_failure(loss.error().message()));
    if (auto done = bench_update(**api, *m); !done) return std::unexpected(std::move(done.error()));
    out.push_back(seconds_since(start));
  }
  return to_napi(env, std::move(out));
}

// prefStepTimings(hidden, layers, heads, feedForward, vocab, seq, batch, steps, rank): the
// seconds of `steps` pairs of steps on the same model, a supervised step on a batch of
// `batch` rows, then a DPO step whose chosen side is that batch and whose rejected side is as
// many other rows, against a reference over the same base weights without adapters:
// [sft, dpo, sft, dpo, …]. A DPO step is four forward passes (two without graph), the sequence
// log-probabilities, the loss, one backward pass, the clipping and the update.
Result<napi_value> js_pref_step_timings(napi_env env, napi_callback_info info) {
  auto n = sizes_of(env, info);
  if (!n) return std::unexpected(std::move(n.error()));
  auto api = train::train_torch_api();
  if (!api) return std::unexpected(step_failure(api.error().message()));
  auto m = bench_model(**api, *n);
  if (!m) return std::unexpected(std::move(m.error()));
  train::ModelBuild plain = bench_build(*n, {});
  RandomBase same_base(plain.shape);
  plain.fetch = std::ref(same_base);
  const std::shared_ptr<train::VarMap> private_store = (*api)->new_var_map();
  auto unadapted = (*api)->build_model(plain, *private_store, nullptr);
  if (!unadapted) return std::unexpected(step_failure(unadapted.error().message()));
  train::PreferenceStepApi& preference = (*api)->preference_step();
  const std::shared_ptr<train::FrozenModel> reference = preference.freeze(std::move(*unadapted));
  RandomRows chosen(*n, 3);
  RandomRows rejected(*n, 4);
  std::vector<double> out;
  for (std::int64_t s = 0; s < n->steps; ++s) {
    chosen.draw();
    rejected.draw();
    auto start = std::chrono::steady_clock::now();
    auto sft = (*api)->sft_step().loss_and_backward(*m->model, chosen.ids, chosen.labels, n->batch,
                                                    n->seq, 1.0);
    if (!sft) return std::unexpected(step_failure(sft.error().message()));
    if (auto done = bench_update(**api, *m); !done) return std::unexpected(std::move(done.error()));
    out.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    const train::TokenRows c{chosen.ids, chosen.labels, n->batch, n->seq};
    const train::TokenRows r{rejected.ids, rejected.labels, n->batch, n->seq};
    auto dpo = preference.dpo_loss_and_backward(*m->model, *reference, c, r, 0.1f, 1.0);
    if (!dpo) return std::unexpected(step_failure(dpo.error().message()));
    if (auto done = bench_update(**api, *m); !done) return std::unexpected(std::move(done.error()));
    out.push_back(seconds_since(start));
  }
  return to_napi(env, std::move(out));
}

}  // namespace

void register_train_step_exports() {
  napi::register_function_export("trainStepTimings", napi::js_callback<js_train_step_timings>);
  napi::register_function_export("prefStepTimings", napi::js_callback<js_pref_step_timings>);
}

}  // namespace vornek::test
