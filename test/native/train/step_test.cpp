/*
 * Checks the supervised training step from its parts up to whole runs: the masked next-token loss,
 * gradient clipping and AdamW against arithmetic in double, then tiny decoders that learn, and
 * last the files written from a variable store. The store holds the LoRA factors a model build
 * creates, and the optimizer works on those same tensors. sft_loss_backward adds into their
 * gradients, clipping scales them, and the optimizer's step consumes and clears them, so the calls
 * must come in that order. TinyBase supplies reproducible base weights by name, which lets
 * separate builds be compared.
 */
#include "train/torch/step.hpp"

#include <gtest/gtest.h>

#include <ATen/CPUGeneratorImpl.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "../temp_dir.hpp"
#include "llm/torch_engine/lora_adapter.hpp"
#include "tensor/safetensors_file.hpp"
#include "tensor/safetensors_writer.hpp"
#include "tensor/torch/adamw.hpp"
#include "train/adapter_export.hpp"
#include "train/checkpoint.hpp"
#include "train/sft_step_api.hpp"
#include "train/stored_variable.hpp"
#include "train/trainer.hpp"

namespace train_step_test {

namespace tr = vornek::train;

// The trainer's optimizer (the store's AdamW) over `variables`.
std::expected<std::unique_ptr<vornek::tensor::TorchOptimizer>, vornek::tensor::TensorError> adamw(
    const std::vector<at::Tensor>& variables, const vornek::tensor::AdamWSettings& settings) {
  // The optimizer takes one name per variable, in the same order; the index keeps the names
  // distinct.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < variables.size(); ++i) names.push_back("v" + std::to_string(i));
  return vornek::tensor::torch_side::new_adamw(variables, std::move(names), settings);
}

// −log p(target) of one row of logits, in double.
double nll(const at::Tensor& row, std::int64_t target) {
  // The raw pointer walk below needs the elements next to each other, which a slice of a larger
  // tensor does not promise.
  const at::Tensor r = row.to(at::kDouble).contiguous();
  const double* p = r.data_ptr<double>();
  // Subtracting the maximum keeps the exponentials at or below 1. Two equal logits give −(0 − ln
  // 2) = 0.6931.
  double m = p[0];
  for (std::int64_t i = 1; i < r.numel(); ++i) m = std::max(m, p[i]);
  double s = 0;
  for (std::int64_t i = 0; i < r.numel(); ++i) s += std::exp(p[i] - m);
  return -(p[target] - m - std::log(s));
}

// Pairing drops each row's last logits and first label, so 2 rows of 4 positions become 6 pairs.
// In row 1 the label 5 stands at position 1 and is therefore scored by the logits at position 0.
TEST(MaskedCrossEntropy, NextTokenLossOverTheTrainedPositionsOfAllRows) {
  at::manual_seed(7);
  const std::int64_t vocab = 11;
  const at::Tensor logits = at::randn({2, 4, vocab}).mul_(3.0);
  const at::Tensor labels =
      at::tensor({-100, -100, 7, 8, -100, 5, -100, -100}, at::kLong).reshape({2, 4});
  const auto pairs = tr::next_token_pairs(logits, labels);
  ASSERT_TRUE(pairs) << pairs.error().message();
  ASSERT_EQ(pairs->logits.sizes(), (at::IntArrayRef{6, vocab}));
  EXPECT_TRUE(at::equal(pairs->targets, at::tensor({-100, 7, 8, 5, -100, -100}, at::kLong)));
  const auto loss = tr::masked_cross_entropy(pairs->logits, pairs->targets, tr::k_ignore_index);
  ASSERT_TRUE(loss) << loss.error().message();
  EXPECT_EQ(loss->scalar_type(), at::kFloat);
  // The mean is over the three trained targets of the whole batch. Averaging per row first would
  // give row 1's single target as much weight as row 0's two.
  const double by_hand = (nll(logits[0][1], 7) + nll(logits[0][2], 8) + nll(logits[1][0], 5)) / 3.0;
  EXPECT_NEAR(loss->item<double>(), by_hand, 1e-6);
}

// The gradient against central differences of the same loss written out in double.
TEST(MaskedCrossEntropy, GradientMatchesFiniteDifferences) {
  // f64 logits keep the gradient in f64, which the comparison with small differences needs.
  at::manual_seed(3);
  const at::Tensor base = at::randn({5, 6}, at::kDouble);
  const at::Tensor targets = at::tensor({2, -100, 0, 5, 3}, at::kLong);
  const at::Tensor logits = base.clone().requires_grad_(true);
  auto loss = tr::masked_cross_entropy(logits, targets, tr::k_ignore_index);
  ASSERT_TRUE(loss) << loss.error().message();
  loss->backward();
  const at::Tensor grad = logits.grad();
  ASSERT_EQ(grad.scalar_type(), at::kDouble);
  // The same loss without autograd: ignored targets are skipped and the sum is divided by the
  // number kept, here 4 of 5.
  const auto reference = [&](const at::Tensor& x) {
    double sum = 0;
    int n = 0;
    for (std::int64_t i = 0; i < x.size(0); ++i) {
      const std::int64_t t = targets[i].item<std::int64_t>();
      if (t == tr::k_ignore_index) continue;
      sum += nll(x[i], t);
      ++n;
    }
    return sum / n;
  };
  const double h = 1e-6;
  for (std::int64_t i = 0; i < base.size(0); ++i) {
    for (std::int64_t j = 0; j < base.size(1); ++j) {
      at::Tensor up = base.clone();
      at::Tensor down = base.clone();
      up[i][j] += h;
      down[i][j] -= h;
      const double numeric = (reference(up) - reference(down)) / (2 * h);
      // Row 1 has an ignored target, so shifting its logits leaves the reference unchanged and its
      // gradient must be zero.
      EXPECT_NEAR(grad[i][j].item<double>(), numeric, 1e-6) << i << ", " << j;
    }
  }
}

// With nothing to average, the loss must be a plain 0 and not 0/0. It carries no graph even though
// the logits require gradients, so a caller must not run backward on it unchecked.
TEST(MaskedCrossEntropy, NoTrainedPositionGivesZeroWithoutGraph) {
  const at::Tensor logits = at::randn({2, 1, 4}).requires_grad_(true);
  struct Case {
    const char* name;
    at::Tensor labels;
  };
  const Case cases[] = {
      {"every label ignored", at::full({2, 1}, -100, at::kLong)},
      {"one position: nothing to predict", at::tensor({3, 1}, at::kLong).reshape({2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pairs = tr::next_token_pairs(logits, c.labels);
    ASSERT_TRUE(pairs) << pairs.error().message();
    const auto loss = tr::masked_cross_entropy(pairs->logits, pairs->targets, tr::k_ignore_index);
    ASSERT_TRUE(loss) << loss.error().message();
    EXPECT_EQ(loss->item<float>(), 0.0f);
    EXPECT_FALSE(loss->requires_grad());
  }
  // The cases above have one position and so leave no pairs at all. Here three rows do reach the
  // loss, each with an ignored target.
  const auto all_ignored = tr::masked_cross_entropy(at::randn({3, 4}).requires_grad_(true),
                                                    at::full({3}, -100, at::kLong), -100);
  ASSERT_TRUE(all_ignored);
  EXPECT_FALSE(all_ignored->requires_grad());
}

TEST(MaskedCrossEntropy, ShapeFaultsAndLabelsOutsideTheVocabularyAreErrors) {
  const at::Tensor logits = at::randn({2, 4, 5});
  EXPECT_FALSE(tr::next_token_pairs(at::randn({8, 5}), at::zeros({2, 4}, at::kLong)));
  const auto wrong = tr::next_token_pairs(logits, at::zeros({2, 3}, at::kLong));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "labels of shape [2, 3] do not match the input's [2, 4]");
  const auto rank = tr::masked_cross_entropy(at::randn({5}), at::zeros({5}, at::kLong), -100);
  ASSERT_FALSE(rank);
  EXPECT_NE(rank.error().message().find("log-softmax"), std::string::npos);
  // With 5 classes the valid labels are 0 to 4: 5 is the first one past the end, and −3 is
  // negative without being the ignore index.
  for (const std::int64_t label : {5, -3}) {
    SCOPED_TRACE(label);
    const auto out =
        tr::masked_cross_entropy(at::randn({2, 5}), at::full({2}, label, at::kLong), -100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), vornek::tensor::TensorError::Kind::Library);
  }
}

// Two variables whose gradients have a global norm of `norm` (3:4 split of it).
std::vector<at::Tensor> with_grads(double norm) {
  // The gradients 0.6 and 0.8 times the norm combine to it exactly, as 0.36 + 0.64 = 1. For a norm
  // of 4 they are 2.4 and 3.2.
  std::vector<at::Tensor> vars{at::zeros({2}).requires_grad_(true),
                               at::zeros({1}).requires_grad_(true),
                               at::zeros({3}).requires_grad_(true)};
  // Setting the gradient directly avoids a backward pass and fixes its value exactly.
  vars[0].mutable_grad() = at::tensor({0.6f * static_cast<float>(norm), 0.0f});
  vars[1].mutable_grad() = at::tensor({0.8f * static_cast<float>(norm)});
  // vars[2] has no gradient and is skipped.
  return vars;
}

// The gradients are multiplied by max / norm when the norm exceeds a usable maximum: 4 clipped at
// 1 gives 0.25, so 2.4 becomes 0.6. A zero, negative, NaN or infinite maximum turns clipping off.
// A norm equal to the maximum is left alone, and a norm of 0 causes no division by zero.
TEST(ClipGradNorm, ScalesOnlyAboveAPositiveFiniteMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    double norm;
    float max_norm;
    double factor;
  };
  const Case cases[] = {
      {4.0, 1.0f, 0.25}, {0.5, 1.0f, 1.0}, {4.0, 0.0f, 1.0}, {4.0, -1.0f, 1.0},
      {4.0, nan, 1.0},   {4.0, inf, 1.0},  {0.0, 1.0f, 1.0}, {4.0, 4.0f, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.norm << " clipped at " << c.max_norm);
    const std::vector<at::Tensor> vars = with_grads(c.norm);
    const auto global = tr::global_grad_norm(vars);
    ASSERT_TRUE(global);
    EXPECT_NEAR(*global, c.norm, 1e-6);
    const auto before = tr::clip_grad_norm(vars, c.max_norm);
    ASSERT_TRUE(before);
    // The value returned is the norm before scaling, so callers can report it as measured.
    EXPECT_EQ(*before, *global);
    EXPECT_NEAR(vars[0].grad()[0].item<double>(), 0.6 * c.norm * c.factor, 1e-6);
    EXPECT_NEAR(vars[1].grad()[0].item<double>(), 0.8 * c.norm * c.factor, 1e-6);
    // Clipping must not create a gradient where there was none.
    EXPECT_FALSE(vars[2].grad().defined());
  }
}

// The step interface's two clippings over a store: the LoRA one measures and scales the
// factors alone, the full fine-tuning one every variable.
TEST(ClipGradNorm, TheStoreClippingsCoverTheFactorsOrEveryVariable) {
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "all" : "lora");
    vornek::train::torch_side::VarMapImpl store;
    // The returned tensor shares its gradient with the stored one, so gradients set here are what
    // the clipping sees. The two variables differ in nothing but name and can be told apart by
    // that alone.
    const at::Tensor factor = store.insert("m.q_proj.lora_A.weight", at::zeros({2}));
    const at::Tensor weight = store.insert("m.q_proj.weight", at::zeros({2}));
    factor.mutable_grad() = at::tensor({3.0f, 0.0f});
    weight.mutable_grad() = at::tensor({0.0f, 4.0f});
    tr::SftStepApi& api = vornek::train::torch_side::sft_step_impl();
    const auto norm =
        all ? api.clip_all_gradients(store, 1.0f) : api.clip_lora_gradients(store, 1.0f);
    ASSERT_TRUE(norm) << norm.error().message();
    // Together the gradients 3 and 4 have norm 5 and shrink to 0.6 and 0.8. Over the factor alone
    // the norm is 3, the factor shrinks to 1, and the weight keeps its 4.
    EXPECT_NEAR(*norm, all ? 5.0 : 3.0, 1e-6);
    EXPECT_NEAR(factor.grad()[0].item<double>(), all ? 0.6 : 1.0, 1e-6);
    EXPECT_NEAR(weight.grad()[1].item<double>(), all ? 0.8 : 4.0, 1e-6);
  }
}

TEST(AdamW, ThreeUpdatesFollowTheDecoupledFormulaWithTheLearningRateOfEachUpdate) {
  // The initial rate of 0.5 is far from each rate set below, so an update that ignored
  // set_learning_rate would miss the expected values clearly.
  const vornek::tensor::AdamWSettings settings{0.5, 0.9, 0.99, 1e-8, 0.1};
  const std::vector<double> start{0.5, -0.25, 2.0};
  at::Tensor theta = at::tensor(start, at::kDouble).requires_grad_(true);
  auto optimizer = adamw(std::vector<at::Tensor>{theta}, settings);
  ASSERT_TRUE(optimizer) << optimizer.error().message();
  const double lrs[] = {1e-2, 2e-2, 3e-2};
  const std::vector<std::vector<double>> grads{{0.1, -0.2, 0.3}, {-0.5, 0.4, 0.05}, {1, 2, -3}};
  std::vector<double> expected = start;
  std::vector<double> m(3, 0.0), v(3, 0.0);
  for (int t = 1; t <= 3; ++t) {
    const double lr = lrs[t - 1];
    theta.mutable_grad() = at::tensor(grads[t - 1], at::kDouble);
    (*optimizer)->set_learning_rate(lr);
    ASSERT_TRUE((*optimizer)->step());
    // The step clears the gradient it used, so a later backward starts afresh instead of adding to
    // an old one.
    EXPECT_FALSE(theta.grad().defined());
    // Bias correction for moments that start at zero. At t = 1, c1 is 10 and m is 0.1·g, so the
    // corrected mean is g itself, and likewise the corrected square is g². The first update
    // therefore has the size of the learning rate, whatever the gradient.
    const double c1 = 1 / (1 - std::pow(settings.beta1, t));
    const double c2 = 1 / (1 - std::pow(settings.beta2, t));
    for (int i = 0; i < 3; ++i) {
      const double g = grads[t - 1][i];
      m[i] = settings.beta1 * m[i] + (1 - settings.beta1) * g;
      v[i] = settings.beta2 * v[i] + (1 - settings.beta2) * g * g;
      // Decay multiplies the old value and stays out of the moments, which is what makes it
      // decoupled. First element, first update: 0.5 · (1 − 0.01 · 0.1) = 0.4995, less 0.01, gives
      // 0.4895.
      expected[i] = expected[i] * (1 - lr * settings.weight_decay) -
                    lr * (m[i] * c1) / (std::sqrt(v[i] * c2) + settings.epsilon);
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(theta[i].item<double>(), expected[i], 1e-7) << t;
  }
}

// Four micro-batches whose scaled losses accumulate into `.grad` move the weights as one
// update with the sum of the four scaled gradients.
TEST(AdamW, FourAccumulatedStepsEqualOneUpdateWithTheSummedScaledGradients) {
  at::manual_seed(11);
  const at::Tensor start = at::randn({5, 3});
  std::vector<at::Tensor> inputs, targets;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(at::randn({4, 3}));
    targets.push_back(at::randint(0, 5, {4}, at::kLong));
  }
  // One ignored label makes this batch average over three targets instead of four, while its share
  // of the update stays a quarter.
  targets[2][1] = -100;
  // Inputs of [4, 3] times the transposed [5, 3] weights give [4, 5] logits: four rows over five
  // classes.
  const auto loss_of = [&](const at::Tensor& w, int i) -> at::Tensor {
    auto loss = tr::masked_cross_entropy(at::matmul(inputs[i], w.t()), targets[i], -100);
    return loss ? *loss : at::Tensor();
  };
  const vornek::tensor::AdamWSettings settings{1e-2, 0.9, 0.999, 1e-8, 0.01};

  const at::Tensor accumulated = start.clone().requires_grad_(true);
  auto first = adamw(std::vector<at::Tensor>{accumulated}, settings);
  ASSERT_TRUE(first);
  // Each batch's gradient is also taken alone on a new copy of the start. The accumulating weights
  // do not move between batches, so both sides are measured at the same point.
  at::Tensor summed_grads = at::zeros_like(start);
  for (int i = 0; i < 4; ++i) {
    const at::Tensor alone = start.clone().requires_grad_(true);
    (loss_of(alone, i) * 0.25).backward();
    summed_grads += alone.grad();
    (loss_of(accumulated, i) * 0.25).backward();
  }
  EXPECT_TRUE(at::allclose(accumulated.grad(), summed_grads, 1e-6, 1e-7));
  ASSERT_TRUE((*first)->step());

  const at::Tensor once = start.clone().requires_grad_(true);
  auto second = adamw(std::vector<at::Tensor>{once}, settings);
  ASSERT_TRUE(second);
  once.mutable_grad() = summed_grads;
  ASSERT_TRUE((*second)->step());
  // A relative tolerance of zero leaves a pure absolute bound of 1e-7 per element.
  EXPECT_TRUE(at::allclose(accumulated, once, 0, 1e-7));
  // Without this check, two optimizers that did nothing would pass as equal.
  EXPECT_FALSE(at::equal(accumulated, start));
}

}  // namespace train_step_test

namespace train_step_test {

namespace ts = vornek::train::torch_side;

// A tiny decoder's base weights, made on request from the name: small random matrices (from a
// generator seeded per run), ones for the norms.
class TinyBase {
 public:
  TinyBase(const tr::ModelShape& shape, std::uint64_t seed) : shape_(shape), seed_(seed) {}

  // Picks the shape from the end of the name, as [out, in] for matrices. With the tiny shape a
  // head is 32 / 4 = 8 wide, so q_proj is [32, 32] and k_proj, with two key-value heads, is [16,
  // 32]. The returned bytes point into a tensor this object holds, so it must outlive their use.
  std::expected<tr::BaseWeight, vornek::tensor::TensorError> operator()(const std::string& name) {
    const auto h = static_cast<std::int64_t>(shape_.hidden_size);
    const auto inter = static_cast<std::int64_t>(shape_.intermediate_size);
    const auto vocab = static_cast<std::int64_t>(shape_.vocab_size);
    const auto hd = h / static_cast<std::int64_t>(shape_.num_attention_heads);
    const auto q = hd * static_cast<std::int64_t>(shape_.num_attention_heads);
    const auto kv = hd * static_cast<std::int64_t>(shape_.num_key_value_heads);
    const auto ends = [&](const char* tail) { return name.ends_with(tail); };
    std::vector<std::int64_t> dims;
    bool ones = false;
    if (ends("embed_tokens.weight") || ends("lm_head.weight")) {
      dims = {vocab, h};
    } else if (ends("q_proj.weight")) {
      dims = {q, h};
    } else if (ends("k_proj.weight") || ends("v_proj.weight")) {
      dims = {kv, h};
    } else if (ends("o_proj.weight")) {
      dims = {h, q};
    } else if (ends("q_proj.bias")) {
      dims = {q};
    } else if (ends("k_proj.bias") || ends("v_proj.bias")) {
      dims = {kv};
    } else if (ends("gate_proj.weight") || ends("up_proj.weight")) {
      dims = {inter, h};
    } else if (ends("down_proj.weight")) {
      // This suffix also matches names ending in "layernorm.weight", so all those norms get ones.
      dims = {h, inter};
    } else if (ends("norm.weight")) {
      dims = {h};
      ones = true;
    } else {
      // An unknown name is an error, so a build asking for a tensor it should not need fails
      // instead of training on invented values.
      return std::unexpected(vornek::tensor::TensorError::format("no weight " + name));
    }
    // Seeding by name makes a weight independent of the order of requests, and a second object
    // with the same seed returns the same weights within the process. The private generator also
    // leaves the global one untouched.
    at::Generator gen =
        at::make_generator<at::CPUGeneratorImpl>(seed_ + std::hash<std::string>{}(name) % 1000003);
    at::Tensor t = ones ? at::ones(dims) : at::randn(dims, gen).mul_(0.08);
    held_.push_back(t);
    const auto* bytes = static_cast<const std::uint8_t*>(t.data_ptr());
    return tr::BaseWeight{vornek::tensor::Dtype::F32,
                          dims,
                          {bytes, static_cast<std::size_t>(t.numel()) * sizeof(float)}};
  }

 private:
  tr::ModelShape shape_;
  std::uint64_t seed_;
  // Keeps the storage behind each returned weight. The vector may reallocate, but that moves the
  // handles and not the data they refer to. It grows on each successful call, repeated names
  // included.
  std::vector<at::Tensor> held_;
};

tr::ModelShape tiny_shape(tr::ModelArch arch) {
  tr::ModelShape s;
  s.arch = arch;
  s.vocab_size = 64;
  s.hidden_size = 32;
  s.intermediate_size = 64;
  s.num_hidden_layers = 2;
  s.num_attention_heads = 4;
  s.num_key_value_heads = 2;
  s.max_position_embeddings = 64;
  s.rms_norm_eps = 1e-6;
  s.rope_theta = 10000;
  // The window of 8 is shorter than the 12-token rows used in training, so the limit really takes
  // effect there.
  if (arch == tr::ModelArch::Mistral) s.sliding_window = 8;
  return s;
}

// 40 steps over 8 fixed rows: the losses of the run.
std::vector<float> learning_run(tr::ModelArch arch) {
  at::manual_seed(5);
  TinyBase base(tiny_shape(arch), 17);
  tr::ModelBuild build;
  build.shape = tiny_shape(arch);
  build.lora = {
      8, 16.0f, {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"}};
  // std::function would copy the object and hold the weights in its own copy; the reference keeps
  // them in `base`, which lives until the run returns.
  build.fetch = std::ref(base);
  ts::VarMapImpl store;
  auto model = ts::build_trainable_model(build, store, nullptr);
  if (!model) {
    ADD_FAILURE() << model.error().message();
    return {};
  }
  // These are handles to the store's own tensors, so the optimizer's updates reach the model
  // without copying back.
  const std::vector<at::Tensor> factors = ts::collect_lora_vars(store);
  auto optimizer = adamw(factors, {1e-2, 0.9, 0.999, 1e-8, 0.0});
  if (!optimizer) return {};
  // The rows come from their own generator, so they do not depend on how many random numbers the
  // model build drew.
  at::Generator rows = at::make_generator<at::CPUGeneratorImpl>(99);
  const at::Tensor ids = at::randint(0, 64, {8, 12}, rows, at::kLong);
  at::Tensor labels = ids.clone();
  labels.narrow(1, 0, 4).fill_(tr::k_ignore_index);  // the prompt part is not trained
  // The last row also loses its final three labels, so it trains 5 tokens where the others train
  // 8.
  labels[7].narrow(0, 9, 3).fill_(tr::k_ignore_index);
  std::vector<float> losses;
  for (int step = 0; step < 40; ++step) {
    (*optimizer)->set_learning_rate(1e-2);
    auto loss = tr::sft_loss_backward(ts::trainable_model_impl(**model), ids, labels, 1.0);
    if (!loss) {
      ADD_FAILURE() << loss.error().message();
      return {};
    }
    losses.push_back(*loss);
    // Clipping has to come between backward and the update. If it fails, the short circuit skips
    // the update, and the empty result then fails the caller's size check.
    if (!tr::clip_grad_norm(factors, 1.0f) || !(*optimizer)->step()) return {};
  }
  return losses;
}

// Each architecture trains twice from the same seeds. The loss must drop below 60% of its start,
// which needs gradients that reach the factors, and the second run must repeat the first to the
// last bit.
TEST(SftStep, TinyModelsLearnEightRowsAndRepeatBitForBit) {
  for (const tr::ModelArch arch :
       {tr::ModelArch::Llama, tr::ModelArch::Qwen2, tr::ModelArch::Mistral}) {
    SCOPED_TRACE(static_cast<int>(arch));
    const std::vector<float> first = learning_run(arch);
    ASSERT_EQ(first.size(), 40u);
    double head = 0, tail = 0;
    for (int i = 0; i < 5; ++i) {
      head += first[i];
      tail += first[35 + i];
    }
    EXPECT_LT(tail, 0.6 * head) << "first five " << head / 5 << ", last five " << tail / 5;
    const std::vector<float> second = learning_run(arch);
    ASSERT_EQ(second.size(), 40u);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(first[i]), std::bit_cast<std::uint32_t>(second[i]))
          << "step " << i;
    }
  }
}

}  // namespace train_step_test

namespace train_step_test {

// An untrained batch adds no gradient, so an update that it closes applies what the group's
// earlier batches collected; a model without adapters computes its loss and trains nothing.
TEST(SftStep, UntrainedBatchesAndModelsWithoutAdaptersAddNoGradient) {
  // A group of two batches at weight 0.5: the first is trained, the second has all its labels
  // ignored.
  at::manual_seed(2);
  const tr::ModelShape shape = tiny_shape(tr::ModelArch::Qwen2);
  TinyBase base(shape, 3);
  tr::ModelBuild build;
  build.shape = shape;
  build.lora = {4, 8.0f, {"q_proj"}};
  build.fetch = std::ref(base);
  ts::VarMapImpl store;
  auto model = ts::build_trainable_model(build, store, nullptr);
  ASSERT_TRUE(model) << model.error().message();
  const ts::TrainableModelImpl& impl = ts::trainable_model_impl(**model);
  const std::vector<at::Tensor> factors = ts::collect_lora_vars(store);
  const at::Tensor ids = at::randint(0, 64, {2, 6}, at::kLong);
  auto loss = tr::sft_loss_backward(impl, ids, ids, 0.5);
  ASSERT_TRUE(loss);
  EXPECT_GT(*loss, 0.0f);
  std::vector<at::Tensor> collected;
  // The clone matters: a plain handle would share memory with the live gradient, and the later
  // comparison would test a tensor against itself.
  for (const at::Tensor& f : factors) collected.push_back(f.grad().clone());
  // This loss has no graph to run backward through, so the step has to return 0 without touching
  // the gradients already collected.
  const auto ignored = tr::sft_loss_backward(impl, ids, at::full({2, 6}, -100, at::kLong), 0.5);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, 0.0f);
  for (std::size_t i = 0; i < factors.size(); ++i) {
    EXPECT_TRUE(at::equal(factors[i].grad(), collected[i]));
  }
  const auto wrong = tr::sft_loss_backward(impl, ids, at::zeros({2, 5}, at::kLong), 1.0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), vornek::tensor::TensorError::Kind::Shape);

  // A new supplier for the second build, with the target list emptied so that no variable enters
  // the store.
  TinyBase plain_base(shape, 3);
  build.lora.target_modules.clear();
  build.fetch = std::ref(plain_base);
  ts::VarMapImpl empty;
  auto plain = ts::build_trainable_model(build, empty, nullptr);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(empty.size(), 0u);
  const auto plain_loss = tr::sft_loss_backward(ts::trainable_model_impl(**plain), ids, ids, 1.0);
  ASSERT_TRUE(plain_loss) << plain_loss.error().message();
  // The loss is still computed though nothing requires a gradient; the backward pass must be left
  // out rather than fail.
  EXPECT_GT(*plain_loss, 0.0f);
}

}  // namespace train_step_test

namespace train_step_test {

// The adapter a run exports, read back as a PEFT adapter and merged into the base weights,
// gives the logits of the trained LoRA model.
TEST(SftStep, ExportedAdapterMergedIntoTheBaseGivesTheTrainedLogits) {
  const vornek::testing::TempDir tmp("vornek-peft");
  const std::string dir = tmp.file("adapter").string();
  at::manual_seed(5);
  const tr::ModelShape shape = tiny_shape(tr::ModelArch::Llama);
  TinyBase base(shape, 17);
  tr::ModelBuild build;
  build.shape = shape;
  build.lora = {4, 8.0f, {"q_proj", "v_proj", "down_proj"}};
  build.fetch = std::ref(base);
  ts::VarMapImpl store;
  auto model = ts::build_trainable_model(build, store, nullptr);
  ASSERT_TRUE(model) << model.error().message();
  const std::vector<at::Tensor> factors = ts::collect_lora_vars(store);
  // Three target modules in each of two layers, with an A and a B factor each: 3 · 2 · 2 = 12.
  ASSERT_EQ(factors.size(), 12u);
  auto optimizer = adamw(factors, {1e-2, 0.9, 0.999, 1e-8, 0.0});
  ASSERT_TRUE(optimizer);
  const at::Tensor ids = at::randint(0, 64, {2, 10}, at::kLong);
  // The updates are needed because the B factors start at zero: an untrained adapter would add
  // nothing, and the merge would be checked against no change.
  for (int step = 0; step < 5; ++step) {
    ASSERT_TRUE(tr::sft_loss_backward(ts::trainable_model_impl(**model), ids, ids, 1.0));
    ASSERT_TRUE((*optimizer)->step());
  }
  // Taken before the export, as the reference that the merged model has to reproduce.
  const at::Tensor trained = ts::trainable_model_impl(**model).forward_frozen(ids);

  auto variables = tr::snapshot_variables(store);
  ASSERT_TRUE(variables) << variables.error().message();
  const tr::LoraConfig lora{4, 8.0f, 0.0f, {"q_proj", "v_proj", "down_proj"}};
  ASSERT_TRUE(tr::write_adapter(dir, lora, "org/tiny", *variables));

  namespace cd = vornek::llm::torch_engine;
  // Gives the adapter loader names, types and shapes without the values; the factors themselves
  // are read from the file further below.
  const cd::TensorHeaderReader headers =
      [](const std::string& path) -> std::expected<std::vector<cd::TensorEntry>, std::string> {
    auto file = vornek::tensor::SafetensorsFile::open(path);
    if (!file) return std::unexpected(file.error().message());
    std::vector<cd::TensorEntry> out;
    for (const auto& e : file->tensors()) {
      out.push_back({e.name, std::string(vornek::tensor::dtype_name(e.dtype)),
                     std::vector<std::uint64_t>(e.shape.begin(), e.shape.end())});
    }
    return out;
  };
  auto adapter = cd::load_peft_adapter(dir, "trained", 1.0f, headers);
  ASSERT_TRUE(adapter) << adapter.error().message();
  // One delta joins an A and a B factor, so the 12 tensors make 6.
  EXPECT_EQ(adapter->deltas.size(), 6u);
  // The base shapes as the fetch gives them.
  TinyBase shapes(shape, 17);
  // The planner needs the base shapes to match the factors against. It gets them from a separate
  // supplier with the same seed, and an unknown name answers with no shape.
  auto plan = cd::plan_lora_merge(
      {*adapter}, [&](const std::string& name) -> std::optional<std::vector<std::uint64_t>> {
        auto w = shapes(name);
        if (!w) return std::nullopt;
        return std::vector<std::uint64_t>(w->shape.begin(), w->shape.end());
      });
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->size(), 6u);
  auto file = vornek::tensor::SafetensorsFile::open(dir + "/adapter_model.safetensors");
  ASSERT_TRUE(file);
  // Reads one exported matrix back from the file by name, so the comparison covers what was
  // written and not what is in memory.
  const auto factor = [&](const cd::TensorEntry& entry) {
    const auto* e = file->find(entry.name);
    auto values = file->floats(*e);
    return at::tensor(*values).reshape({e->shape[0], e->shape[1]});
  };

  // A model without adapters over the merged weights.
  TinyBase plain(shape, 17);
  // The fetch returns a pointer to the merged bytes, so the tensors behind them are held here
  // until the models are done.
  std::vector<at::Tensor> merged_held;
  tr::ModelBuild merged_build;
  merged_build.shape = shape;
  merged_build.lora = {4, 8.0f, {}};
  merged_build.fetch =
      [&](const std::string& name) -> std::expected<tr::BaseWeight, vornek::tensor::TensorError> {
    auto w = plain(name);
    if (!w) return w;
    const auto terms = plan->find(name);
    // Weights that the adapter does not target, such as embeddings and norms, pass through
    // unchanged.
    if (terms == plan->end()) return w;
    // from_blob only wraps the supplier's memory. The clone gives the merge its own storage, so
    // the additions do not write through to the base weight.
    at::Tensor merged =
        at::from_blob(const_cast<std::uint8_t*>(w->bytes.data()), w->shape, at::kFloat).clone();
    for (const cd::LoraMergeTerm& term : terms->second) {
      // Adds scaling · B·A. B is [out, r] and A is [r, in], so the product has the weight's own
      // shape, for v_proj [16, 32]. The opposite order would give an [r, r] matrix or not multiply
      // at all.
      merged += term.pair.scaling * at::matmul(factor(term.pair.b), factor(term.pair.a));
    }
    merged_held.push_back(merged);
    w->bytes = {static_cast<const std::uint8_t*>(merged.data_ptr()),
                static_cast<std::size_t>(merged.numel()) * sizeof(float)};
    return w;
  };
  ts::VarMapImpl unused;
  auto merged_model = ts::build_trainable_model(merged_build, unused, nullptr);
  ASSERT_TRUE(merged_model) << merged_model.error().message();
  EXPECT_EQ(unused.size(), 0u);
  const at::Tensor logits = ts::trainable_model_impl(**merged_model).forward_frozen(ids);
  // The two paths round differently, since one multiplies by the factors separately and the other
  // by their merged sum, so the logits agree closely but not exactly.
  EXPECT_LT((trained - logits).abs().max().item<float>(), 1e-4f);
  // Training moved the model away from its base: the comparison is not between two base models.
  TinyBase fresh(shape, 17);
  // Keeps the shape and the empty target list, and swaps the merging fetch for a plain one. The
  // same seed makes this the untouched base model.
  tr::ModelBuild base_build = merged_build;
  base_build.fetch = std::ref(fresh);
  ts::VarMapImpl none;
  auto base_model = ts::build_trainable_model(base_build, none, nullptr);
  ASSERT_TRUE(base_model);
  // The required distance is ten times the tolerance above, so an adapter without effect could not
  // pass both checks.
  EXPECT_GT((trained - ts::trainable_model_impl(**base_model).forward_frozen(ids))
                .abs()
                .max()
                .item<float>(),
            1e-3f);
}

}  // namespace train_step_test

namespace train_step_test {

// A store of f32 and bf16 variables, one whose storage is transposed, one of another type (which
// the store reports, and writes, as f32) and an empty one.
void fill_mixed_store(ts::VarMapImpl& store) {
  // The assertion below is fatal and returns from this function alone, so callers wrap the call to
  // stop as well.
  at::manual_seed(11);
  // A transposed view whose memory runs 0, 1, 2 while its first row reads 0, 4, 8. A writer that
  // copied the storage as it lies would put the elements in the wrong order.
  const at::Tensor strided = store.insert("model.layers.0.mlp.down_proj.weight",
                                          at::arange(12, at::kFloat).reshape({3, 4}).t());
  ASSERT_FALSE(strided.is_contiguous());  // the store keeps the strides it was given
  store.insert("model.norm.weight", at::randn({3}));
  store.insert("model.embed_tokens.weight", at::randn({5, 3}).to(at::kBFloat16));
  // Half precision has to be converted on the way out, so its file bytes differ from the stored
  // ones.
  store.insert("lm_head.weight", at::randn({2, 3}).to(at::kHalf));
  // A variable with a shape but no elements: it still needs its entry in the file, with zero bytes
  // of data.
  store.insert("model.layers.0.empty.weight", at::zeros({0, 3}));
}

// A file that cannot be opened reads as empty, which then fails the comparison with the expected
// bytes.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The model and the checkpoint written from the store's own tensors are, byte for byte, the
// files safetensors_bytes makes of copies of them.
TEST(StoreWriters, WriteTheFilesTheVariablesCopiesMake) {
  ts::VarMapImpl store;
  ASSERT_NO_FATAL_FAILURE(fill_mixed_store(store));
  auto variables = tr::snapshot_variables(store);
  ASSERT_TRUE(variables) << variables.error().message();
  // The entries refer to the snapshot's data, so `variables` has to stay in place until the
  // expected file is built.
  std::vector<vornek::tensor::SafetensorsWriteEntry> entries;
  for (const tr::StoredVariable& v : *variables)
    entries.push_back({v.name, v.dtype, v.shape, v.bytes});
  const auto expected = vornek::tensor::safetensors_bytes(entries);
  ASSERT_TRUE(expected) << expected.error().message();

  const vornek::testing::TempDir tmp("vornek-store-files");
  const std::filesystem::path dir = tmp.file("out");
  tr::TrainConfig config;
  config.output_dir = dir.string();
  // Built from the snapshot for the same step number and configuration as the checkpoint below, so
  // the texts can be compared exactly.
  const auto metadata = tr::checkpoint_metadata_text(3, config, *variables);
  ASSERT_TRUE(metadata) << metadata.error().message();
  const auto saved = tr::Trainer::save_full_model(store, dir.string(), nullptr);
  ASSERT_TRUE(saved) << saved.error().message();
  const auto checkpointed = tr::Trainer::save_checkpoint(dir.string(), 3, store, config);
  ASSERT_TRUE(checkpointed) << checkpointed.error().message();

  // The full model and the checkpoint hold the same variables, so both must equal the one expected
  // file.
  EXPECT_EQ(file_bytes(dir / "model.safetensors"), *expected);
  EXPECT_EQ(file_bytes(dir / "step_3" / "varmap.safetensors"), *expected);
  EXPECT_EQ(file_bytes(dir / "step_3" / "metadata.json"),
            std::vector<std::uint8_t>(metadata->begin(), metadata->end()));
  // Searches the step directory too: no file under a temporary name may remain once both saves
  // have succeeded.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
  }
}

// The walk visits in the order asked, over the variable's own storage when it is contiguous in
// f32 or bf16, stops when told to, and fails at an unknown name after the ones before it.
TEST(StoreWriters, TheWalkSharesContiguousStorageInTheOrderAsked) {
  ts::VarMapImpl store;
  ASSERT_NO_FATAL_FAILURE(fill_mixed_store(store));
  std::map<std::string, at::Tensor> held;
  // The handles share storage with the store, which makes the pointer comparison below meaningful.
  for (auto& [name, t] : store.entries()) held.emplace(name, t);
  // Differs from the order of insertion, so a walk in the store's own order would be noticed.
  const std::vector<std::string> order{"model.norm.weight", "model.layers.0.mlp.down_proj.weight",
                                       "model.embed_tokens.weight", "lm_head.weight"};
  std::vector<std::string> seen;
  const auto walked = store.visit_var_bytes(order, [&](const tr::VarBytes& v) {
    seen.emplace_back(v.name);
    const at::Tensor& t = held.at(std::string(v.name));
    // The norm and the embedding are contiguous f32 and bf16 and must be passed without a copy.
    // The transposed weight and the half-precision one have to be rearranged or converted, so
    // their bytes lie elsewhere.
    const bool shared = t.is_contiguous() && t.scalar_type() != at::kHalf;
    EXPECT_EQ(v.bytes.data() == t.data_ptr(), shared) << v.name;
    EXPECT_EQ(std::vector<std::int64_t>(v.shape.begin(), v.shape.end()), t.sizes().vec());
    return true;
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(seen, order);

  seen.clear();
  // Returning false at the second variable ends the walk early. That counts as success, and the
  // second name has been visited by then.
  ASSERT_TRUE(store.visit_var_bytes(order, [&](const tr::VarBytes& v) {
    seen.emplace_back(v.name);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, std::vector<std::string>(order.begin(), order.begin() + 2));

  seen.clear();
  const std::vector<std::string> unknown{"model.norm.weight", "no.such.weight", "lm_head.weight"};
  // Names are resolved as the walk reaches them: the first is visited before the unknown one
  // fails, and the third is never reached. A visitor must therefore expect to have handled part of
  // the list when an error comes back.
  const auto failed = store.visit_var_bytes(unknown, [&](const tr::VarBytes& v) {
    seen.emplace_back(v.name);
    return true;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no variable 'no.such.weight'");
  EXPECT_EQ(seen, std::vector<std::string>{"model.norm.weight"});
}

}  // namespace train_step_test
