// The supervised training step, which JavaScript does not reach yet, for bench/train_step.js:
// a random Llama built in the libtorch library with LoRA on every projection, and the timings
// of its steps on random batches.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "napi/module_register.hpp"
#include "test_support.hpp"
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

// trainStepTimings(hidden, layers, heads, feedForward, vocab, seq, batch, steps, rank):
// [base parameters, trainable parameters, seconds of each step]. A step is what a supervised
// step without accumulation does: the forward pass, the masked next-token loss, the backward
// pass, the clipping of the LoRA gradients and the AdamW update.
Result<napi_value> js_train_step_timings(napi_env env, napi_callback_info info) {
  auto call = args<9>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  std::int64_t n[9];
  for (int i = 0; i < 9; ++i) {
    auto value = from_napi<double>(env, call->args[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    n[i] = static_cast<std::int64_t>(*value);
  }
  const auto [hidden, layers, heads, feed_forward, vocab, seq, batch, steps, rank] = n;
  auto api = train::train_torch_api();
  if (!api) return std::unexpected(step_failure(api.error().message()));

  train::ModelBuild build;
  build.shape.arch = train::ModelArch::Llama;
  build.shape.vocab_size = static_cast<std::uint64_t>(vocab);
  build.shape.hidden_size = static_cast<std::uint64_t>(hidden);
  build.shape.intermediate_size = static_cast<std::uint64_t>(feed_forward);
  build.shape.num_hidden_layers = static_cast<std::uint64_t>(layers);
  build.shape.num_attention_heads = static_cast<std::uint64_t>(heads);
  build.shape.num_key_value_heads = static_cast<std::uint64_t>(heads);
  build.shape.max_position_embeddings = static_cast<std::uint64_t>(seq);
  build.lora = {static_cast<std::uint64_t>(rank),
                2.0f * static_cast<float>(rank),
                {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"}};
  RandomBase base(build.shape);
  build.fetch = std::ref(base);
  (*api)->manual_seed(1);
  std::shared_ptr<train::VarMap> store = (*api)->new_var_map();
  auto model = (*api)->build_model(build, *store, nullptr);
  if (!model) return std::unexpected(step_failure(model.error().message()));
  double trainable = 0;
  for (const std::string& name : store->names()) {
    auto values = store->values(name);
    if (values) trainable += static_cast<double>(values->size());
  }

  const std::vector<std::string> names = store->names();
  auto optimizer = store->new_adamw(names, {1e-4, 0.9, 0.999, 1e-8, 0.01});
  if (!optimizer) return std::unexpected(step_failure(optimizer.error().message()));

  std::mt19937 random(3);
  std::uniform_int_distribution<std::uint32_t> token(0, static_cast<std::uint32_t>(vocab - 1));
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(batch * seq));
  std::vector<std::int64_t> labels(ids.size());
  std::vector<double> out{static_cast<double>(base.parameters()), trainable};
  for (std::int64_t s = 0; s < steps; ++s) {
    for (std::size_t i = 0; i < ids.size(); ++i) labels[i] = ids[i] = token(random);
    const auto start = std::chrono::steady_clock::now();
    auto loss = (*api)->sft_step().loss_and_backward(**model, ids, labels, batch, seq, 1.0);
    if (!loss) return std::unexpected(step_failure(loss.error().message()));
    auto clipped = (*api)->sft_step().clip_lora_gradients(*store, 1.0f);
    if (!clipped) return std::unexpected(step_failure(clipped.error().message()));
    (*optimizer)->set_learning_rate(1e-4);
    if (auto updated = (*optimizer)->step(); !updated) {
      return std::unexpected(step_failure(updated.error().message()));
    }
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return to_napi(env, std::move(out));
}

}  // namespace

void register_train_step_exports() {
  napi::register_function_export("trainStepTimings", napi::js_callback<js_train_step_timings>);
}

}  // namespace vornek::test
