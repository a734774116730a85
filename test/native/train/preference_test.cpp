// The preference methods' numerics against libtorch itself: the four losses on leaf tensors in
// f64 against their closed forms and central differences, the sequence log-probability of a
// batch worked by hand, the stable log-sigmoid and the capped log-odds, and one DPO pass whose
// reference is its own base.

#include "train/torch/preference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "model_fixture.hpp"
#include "train/batch.hpp"

namespace preference_test {

namespace tr = vornek::train;

// The expected gradients below use it through one identity: the derivative of −log σ(z) is −σ(−z).
double sigmoid(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// −log σ(x) in f64, the form the closed forms below are written with.
double neg_log_sigmoid(double x) {
  // log1p keeps the small terms exact: at x = 0 it gives ln 2 = 0.6931, and at x = 40 it gives
  // about 4e-18, where 1 + e⁻ˣ would already have rounded to 1.
  return std::log1p(std::exp(-x));
}

// ln(p / (1 − p)) for x = ln p. The cap on p holds the inner logarithm's argument at 1e-7 or more,
// so x = 0 gives about 16.118 and not infinity. For x = −0.5, p is 0.6065 and the result is −0.5 +
// 0.9328 = 0.4328.
double log_odds(double x) {
  return x - std::log(1.0 - std::min(std::exp(x), 0.9999999));
}

using Loss = std::function<at::Tensor(const std::vector<at::Tensor>&)>;

// The loss a function answered; a failure fails the test.
at::Tensor checked(const std::expected<at::Tensor, vornek::tensor::TensorError>& loss) {
  // gtest evaluates the streamed message only when the expectation fails, so error() is not called
  // on a result that holds a loss.
  EXPECT_TRUE(loss) << loss.error().message();
  // The failure is already recorded by now; the f64 zero gives the callers' item() something to
  // read.
  return loss ? *loss : at::zeros({}, at::kDouble);
}

// The loss of `leaves` and its gradient with respect to each, by autograd.
std::pair<double, std::vector<at::Tensor>> evaluate(const Loss& loss,
                                                    const std::vector<at::Tensor>& values) {
  std::vector<at::Tensor> leaves;
  // Cloning makes new leaves, so gradients of two evaluations do not add up and the caller's
  // tensors stay out of the graph.
  for (const at::Tensor& v : values) leaves.push_back(v.clone().requires_grad_(true));
  const at::Tensor out = loss(leaves);
  EXPECT_EQ(out.scalar_type(), at::kDouble);
  out.backward();
  std::vector<at::Tensor> grads;
  for (const at::Tensor& l : leaves) {
    // Autograd leaves the gradient of an unused leaf undefined. Zeros in its place keep one
    // gradient per input, so callers can index without checking.
    grads.push_back(l.grad().defined() ? l.grad() : at::zeros_like(l));
  }
  return {out.item<double>(), grads};
}

// Every element's autograd derivative against a central difference of the loss itself.
void expect_finite_differences(const Loss& loss, const std::vector<at::Tensor>& values) {
  const auto [value, grads] = evaluate(loss, values);
  // The step balances two errors: the central difference is off by the order of h² = 1e-12, and
  // f64 rounding divided by 2h adds roughly 1e-10 for losses near 1. Both stay below the 1e-8
  // tolerance, which f32 inputs could not meet.
  const double h = 1e-6;
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::int64_t j = 0; j < values[i].numel(); ++j) {
      // Copying the vectors copies tensor handles and not their storage. Input i is therefore
      // cloned for both directions before it is shifted in place; otherwise the two shifts would
      // land in the same memory and cancel.
      std::vector<at::Tensor> up = values, down = values;
      up[i] = values[i].clone();
      down[i] = values[i].clone();
      up[i].view(-1)[j] += h;
      down[i].view(-1)[j] -= h;
      const double numeric = (loss(up).item<double>() - loss(down).item<double>()) / (2 * h);
      EXPECT_NEAR(grads[i].view(-1)[j].item<double>(), numeric, 1e-8)
          << "leaf " << i << "[" << j << "]";
    }
  }
}

at::Tensor f64(std::vector<double> values) {
  return at::tensor(values, at::kDouble);
}

// Reads one element by its flat index, whatever the tensor's shape, and widens it to double.
double at_(const at::Tensor& t, std::int64_t i) {
  return t.view(-1)[i].item<double>();
}

TEST(PreferenceLoss, DpoMatchesItsClosedFormAndGradient) {
  const std::vector<at::Tensor> values{f64({-12.5, -3.25, -40.0}), f64({-11.0, -7.5, -38.0}),
                                       f64({-12.0, -4.0, -41.5}), f64({-10.75, -6.0, -37.25})};
  for (const double beta : {0.1, 2.5}) {
    SCOPED_TRACE(beta);
    const Loss loss = [beta](const std::vector<at::Tensor>& v) {
      return checked(tr::dpo_loss(v[0], v[1], v[2], v[3], beta));
    };
    const auto [value, grads] = evaluate(loss, values);
    double expected = 0;
    for (int b = 0; b < 3; ++b) {
      const double z = beta * ((at_(values[0], b) - at_(values[2], b)) -
                               (at_(values[1], b) - at_(values[3], b)));
      expected += neg_log_sigmoid(z) / 3;
      // The magnitude shared by all four gradients of the row, from the chain rule: σ(−z) times β
      // over the row count. Inputs 0 and 3 enter z with a plus and so get the negative sign;
      // inputs 1 and 2 get the positive one.
      const double slope = beta * sigmoid(-z) / 3;
      EXPECT_NEAR(at_(grads[0], b), -slope, 1e-9);
      EXPECT_NEAR(at_(grads[1], b), slope, 1e-9);
      EXPECT_NEAR(at_(grads[2], b), slope, 1e-9);
      EXPECT_NEAR(at_(grads[3], b), -slope, 1e-9);
    }
    EXPECT_NEAR(value, expected, 1e-9);
    expect_finite_differences(loss, values);
  }
}

// A row with y = 1 costs λ_d · −log σ(r), one with y = 0 costs λ_u · −log σ(−r), with r = β(v0 −
// v1). Row 1 has r = 0.5 · (−9.5 + 8.0) = −0.75, so its term is 0.25 · 0.3869 = 0.0967 before the
// mean.
TEST(PreferenceLoss, KtoWeighsDesirableAndUndesirableRowsApart) {
  const at::Tensor y = f64({1, 0, 1});
  const std::vector<at::Tensor> values{f64({-5.0, -9.5, -2.25}), f64({-6.5, -8.0, -2.0})};
  const double beta = 0.5, lambda_d = 1.5, lambda_u = 0.25;
  const Loss loss = [&](const std::vector<at::Tensor>& v) {
    return checked(tr::kto_loss(v[0], v[1], y, beta, lambda_d, lambda_u));
  };
  const auto [value, grads] = evaluate(loss, values);
  double expected = 0;
  for (int b = 0; b < 3; ++b) {
    const double r = beta * (at_(values[0], b) - at_(values[1], b));
    const double d = at_(y, b);
    // The mean runs over all three rows together, not over each kind of row apart.
    expected += (d * lambda_d * neg_log_sigmoid(r) + (1 - d) * lambda_u * neg_log_sigmoid(-r)) / 3;
    // The two kinds pull in opposite directions: −log σ(r) falls as r grows, with slope −σ(−r),
    // while −log σ(−r) rises with slope σ(r).
    const double slope =
        (-d * lambda_d * beta * sigmoid(-r) + (1 - d) * lambda_u * beta * sigmoid(r)) / 3;
    EXPECT_NEAR(at_(grads[0], b), slope, 1e-9);
    EXPECT_NEAR(at_(grads[1], b), -slope, 1e-9);
  }
  EXPECT_NEAR(value, expected, 1e-9);
  expect_finite_differences(loss, values);

  // No weight on desirable rows and no other kind of row: exactly nothing to learn.
  const auto none = tr::kto_loss(values[0], values[1], f64({1, 1, 1}), beta, 0.0, lambda_u);
  ASSERT_TRUE(none);
  // Exact equality holds because both weights are zero here: λ_d for the rows present, and 1 − y
  // for the kind that is absent.
  EXPECT_EQ(none->item<double>(), 0.0);
}

// The loss is v0 + λ times the mean of −log σ(log_odds(v1) − log_odds(v2)). Row 0 gives log-odds
// of 0.4328 and −0.9124, a difference of 1.3452 and a term of 0.2315. All averages lie well below
// the cap, so the central differences do not cross it.
TEST(PreferenceLoss, OrpoAddsTheOddsRatioTermOfTheValidRowsToTheSupervisedLoss) {
  // The third row lacks a target on one side: it adds nothing and still counts in the mean.
  const at::Tensor valid = f64({1, 1, 0});
  const std::vector<at::Tensor> values{f64({2.75}), f64({-0.5, -1.75, -0.2}),
                                       f64({-1.25, -0.8, -3.0})};
  const double lambda = 0.3;
  const Loss loss = [&](const std::vector<at::Tensor>& v) {
    return checked(tr::orpo_loss(v[0], v[1], v[2], valid, lambda));
  };
  const auto [value, grads] = evaluate(loss, values);
  double ratio = 0;
  for (int b = 0; b < 3; ++b) {
    ratio += at_(valid, b) *
             neg_log_sigmoid(log_odds(at_(values[1], b)) - log_odds(at_(values[2], b))) / 3;
  }
  EXPECT_NEAR(value, 2.75 + lambda * ratio, 1e-9);
  // The supervised loss enters with weight one, whatever λ is.
  EXPECT_NEAR(at_(grads[0], 0), 1.0, 1e-12);
  // A masked row must pass back no gradient at all, hence the exact comparison.
  EXPECT_EQ(at_(grads[1], 2), 0.0);
  expect_finite_differences(loss, values);

  // Equal averages give ln 2 a row; λ 0 leaves the supervised loss alone.
  const at::Tensor same = f64({-0.7, -0.3});
  EXPECT_NEAR(tr::orpo_loss(f64({0.0}), same, same, f64({1, 1}), 1.0)->item<double>(),
              std::log(2.0), 1e-12);
  EXPECT_EQ(tr::orpo_loss(f64({1.5}), same, f64({-0.1, -9.0}), f64({1, 1}), 0.0)->item<double>(),
            1.5);
}

// The margin sits inside the scaling: z = β((v0 − v1) − γ). Row 0 tells the two orders apart: 2 ·
// (1 − 1) = 0 gives ln 2, whereas subtracting after scaling would give 2 · 1 − 1 = 1.
TEST(PreferenceLoss, SimpoSubtractsTheMarginBeforeScaling) {
  const at::Tensor valid = f64({1, 0, 1});
  const std::vector<at::Tensor> values{f64({-0.5, -2.0, -1.1}), f64({-1.5, -0.25, -1.0})};
  const double beta = 2.0, gamma = 1.0;
  const Loss loss = [&](const std::vector<at::Tensor>& v) {
    return checked(tr::simpo_loss(v[0], v[1], valid, beta, gamma));
  };
  const auto [value, grads] = evaluate(loss, values);
  double expected = 0;
  for (int b = 0; b < 3; ++b) {
    const double z = beta * ((at_(values[0], b) - at_(values[1], b)) - gamma);
    expected += at_(valid, b) * neg_log_sigmoid(z) / 3;
    // The closed form covers the first input; the central differences below check both. Row 1 is
    // not valid, so its factor makes the expected slope zero.
    EXPECT_NEAR(at_(grads[0], b), -at_(valid, b) * beta * sigmoid(-z) / 3, 1e-9);
  }
  EXPECT_NEAR(value, expected, 1e-9);
  expect_finite_differences(loss, values);
  // Equal averages on a valid row: −log σ(−βγ) = 2.1269 with the defaults.
  const at::Tensor same = f64({-0.4});
  EXPECT_NEAR(tr::simpo_loss(same, same, f64({1}), 2.0, 1.0)->item<double>(), 2.126928, 1e-6);
}

// The inputs reach ±1000 in f32, where taking the logarithm of a computed sigmoid would give −∞ at
// −1000, since the sigmoid itself underflows to 0.
TEST(PreferenceLoss, LogSigmoidIsStableAndItsSlopeAtZeroIsAHalf) {
  const at::Tensor x =
      at::tensor({-1000.0f, -30.0f, -1.0f, 0.0f, 2.0f, 30.0f, 1000.0f}).requires_grad_(true);
  const at::Tensor y = tr::log_sigmoid(x);
  y.sum().backward();
  for (std::int64_t i = 0; i < x.numel(); ++i) {
    const double v = x[i].item<double>();
    SCOPED_TRACE(v);
    // Each branch takes the exponential of a number that is not positive, so the reference cannot
    // overflow. At v = −1000 it is −1000 − log1p(0) = −1000.
    const double expected = v < 0 ? v - std::log1p(std::exp(v)) : -std::log1p(std::exp(-v));
    // The tolerance becomes relative above magnitude 1, because f32 cannot hold −1000 to within
    // 1e-6.
    EXPECT_NEAR(y[i].item<double>(), expected, 1e-6 * std::max(1.0, std::abs(expected)));
    EXPECT_NEAR(x.grad()[i].item<double>(), sigmoid(-v), 1e-6);
  }
  // At z = 0, where every first DPO step sits, the slope is σ(0) and not 1.
  EXPECT_EQ(x.grad()[3].item<float>(), 0.5f);
}

// Both 0 and −1e-9 lie above the cap, as e^−1e-9 exceeds 0.9999999. Without the cap, x = 0 would
// take ln 0 and make value and gradient infinite or NaN.
TEST(PreferenceLoss, LogOddsAreCappedNearCertaintyInF32AndF64) {
  for (const at::ScalarType type : {at::kFloat, at::kDouble}) {
    SCOPED_TRACE(type);
    const at::Tensor x = at::tensor({0.0, -1e-9, -0.5, -3.0}, type).requires_grad_(true);
    const at::Tensor odds = tr::log_odds(x);
    odds.sum().backward();
    EXPECT_TRUE(at::isfinite(odds).all().item<bool>());
    EXPECT_TRUE(at::isfinite(x.grad()).all().item<bool>());
    // This holds for f32 input too, and there it is strict: 0.9999999 rounded to f32 leaves 1 − p
    // = 1.19e-7 and log-odds of 15.94, which would miss the tolerance.
    EXPECT_NEAR(odds[0].item<double>(), -std::log(1.0 - 0.9999999), 1e-4);
    EXPECT_NEAR(odds[0].item<double>(), 16.118, 1e-3);
    // The closed form 1 / (1 − eˣ) holds below the cap, so the two capped elements are left out.
    for (std::int64_t i = 2; i < 4; ++i) {
      const double v = x[i].item<double>();
      EXPECT_NEAR(odds[i].item<double>(), log_odds(v), type == at::kFloat ? 1e-5 : 1e-12);
      // d/dx (x − ln(1 − eˣ)) = 1 / (1 − eˣ).
      EXPECT_NEAR(x.grad()[i].item<double>(), 1.0 / (1.0 - std::exp(v)), 1e-5);
    }
  }
}

// log_softmax(row)[target] in f64.
double log_prob(const at::Tensor& row, std::int64_t target) {
  const at::Tensor r = row.to(at::kDouble);
  // With the maximum subtracted, the exponentials are at most 1 and one of them is exactly 1, so
  // the sum can neither overflow nor reach zero.
  const double m = r.max().item<double>();
  return r[target].item<double>() - m - std::log((r - m).exp().sum().item<double>());
}

// The logits at position t score the label at t + 1. Position 0's label is therefore never scored
// and the last position's logits are never used, which the gradient check below confirms position
// by position.
TEST(SequenceLogProbs, SumsTheNextTokenTermsOfEachRowWorkedByHand) {
  at::manual_seed(4);
  const std::int64_t vocab = 6;
  const at::Tensor base = at::randn({2, 4, vocab}).mul_(2.0);
  // Row 0: position 0's label is no target; positions 2 and 3 are (scored from logits 1, 2).
  // Row 1: its only trained token sits at position 0, so it has no target at all.
  const at::Tensor labels =
      at::tensor({5, -100, 2, 4, 3, -100, -100, -100}, at::kLong).reshape({2, 4});
  const at::Tensor logits = base.clone().requires_grad_(true);
  const auto lp = tr::sequence_log_probs(logits, labels);
  ASSERT_TRUE(lp) << lp.error().message();
  ASSERT_EQ(lp->sizes(), (at::IntArrayRef{2}));
  EXPECT_EQ(lp->scalar_type(), at::kFloat);
  EXPECT_NEAR((*lp)[0].item<double>(), log_prob(base[0][1], 2) + log_prob(base[0][2], 4), 1e-5);
  EXPECT_EQ((*lp)[1].item<float>(), 0.0f);
  lp->sum().backward();
  const at::Tensor grad = logits.grad();
  for (std::int64_t b = 0; b < 2; ++b) {
    for (std::int64_t t = 0; t < 4; ++t) {
      SCOPED_TRACE(testing::Message() << "row " << b << ", position " << t);
      const bool scored = b == 0 && (t == 1 || t == 2);
      // The gradient of log p(target) with respect to its logits is one_hot(target) − softmax. The
      // conditional reads labels[b][t + 1] for scored positions alone, so it does not index past
      // the row or hand an ignored label to one_hot.
      const at::Tensor expected =
          scored ? at::one_hot(labels[b][t + 1], vocab).to(at::kFloat) - at::softmax(base[b][t], 0)
                 : at::zeros({vocab});
      EXPECT_TRUE(at::allclose(grad[b][t], expected, 1e-5, 1e-6)) << grad[b][t];
    }
  }

  const auto counts = tr::target_token_counts(labels);
  ASSERT_TRUE(counts);
  // Counts follow the same shift as the sum: row 0 has three trained labels but two targets, and
  // row 1 has one trained label and no target.
  EXPECT_TRUE(at::equal(*counts, at::tensor({2.0f, 0.0f})));
  const auto average = tr::side_average(lp->detach(), *counts);
  ASSERT_TRUE(average);
  EXPECT_NEAR(average->avg[0].item<double>(), (*lp)[0].item<double>() / 2, 1e-6);
  // A row without targets averages to 0 and not to 0/0; its zero in `has` is what distinguishes it
  // from a real average.
  EXPECT_EQ(average->avg[1].item<float>(), 0.0f);
  EXPECT_TRUE(at::equal(average->has, at::tensor({1.0f, 0.0f})));
}

TEST(SequenceLogProbs, Bf16LogitsShortRowsAndShapeFaults) {
  const at::Tensor labels = at::tensor({1, 2, 3}, at::kLong).reshape({1, 3});
  const at::Tensor logits = at::randn({1, 3, 4});
  const auto wide = tr::sequence_log_probs(logits, labels);
  const auto narrow = tr::sequence_log_probs(logits.to(at::kBFloat16), labels);
  ASSERT_TRUE(wide && narrow);
  EXPECT_EQ(narrow->scalar_type(), at::kFloat);
  // The tolerance is wide because bf16 keeps 8 significant bits of each logit; the result itself
  // is still f32.
  EXPECT_NEAR(narrow->item<double>(), wide->item<double>(), 0.1);
  // One position predicts nothing.
  const auto one = tr::sequence_log_probs(at::randn({2, 1, 4}), at::ones({2, 1}, at::kLong));
  ASSERT_TRUE(one);
  EXPECT_TRUE(at::equal(*one, at::zeros({2})));
  EXPECT_TRUE(at::equal(*tr::target_token_counts(at::ones({2, 1}, at::kLong)), at::zeros({2})));

  EXPECT_EQ(tr::sequence_log_probs(at::randn({3, 4}), labels).error().kind(),
            vornek::tensor::TensorError::Kind::Shape);
  EXPECT_EQ(tr::sequence_log_probs(logits, at::ones({1, 2}, at::kLong)).error().message(),
            "labels of shape [1, 2] do not match the logits' [1, 3]");
  // A label outside the vocabulary is the library's error, not a read past the row.
  const auto outside = tr::sequence_log_probs(logits, at::full({1, 3}, 9, at::kLong));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), vornek::tensor::TensorError::Kind::Library);
}

}  // namespace preference_test

namespace preference_test {

namespace ts = vornek::train::torch_side;

// The weights are static, so they are made once and both calls build over identical base weights,
// which the ln 2 test depends on. An empty target list gives a model without adapters. On failure
// the caller gets null and must check for it.
std::unique_ptr<tr::TrainableModel> build(ts::VarMapImpl& store, std::vector<std::string> targets) {
  static const tr::testing::FixtureWeights weights =
      tr::testing::random_weights(tr::testing::tiny_shape(tr::ModelArch::Llama));
  tr::ModelBuild b;
  b.shape = tr::testing::tiny_shape(tr::ModelArch::Llama);
  b.lora = {4, 8.0f, std::move(targets)};
  b.fetch = tr::testing::fetch_of(weights);
  auto model = ts::build_trainable_model(b, store, nullptr);
  EXPECT_TRUE(model) << model.error().message();
  return model ? std::move(*model) : nullptr;
}

// Before any update (the B factors are zero) a policy over the reference's own base weights
// gives z = 0 in every row: the loss is ln 2, and only the policy's factors get gradients.
TEST(DpoPass, APolicyOverItsReferenceBaseStartsAtLnTwo) {
  at::manual_seed(1);
  ts::VarMapImpl policy_store;
  auto policy = build(policy_store, {"q_proj", "v_proj"});
  ts::VarMapImpl reference_store;
  auto plain = build(reference_store, {});
  ASSERT_TRUE(policy && plain);
  EXPECT_EQ(reference_store.size(), 0u);
  const std::shared_ptr<tr::FrozenModel> frozen =
      ts::preference_step_impl().freeze(std::move(plain));
  const auto& reference = dynamic_cast<const ts::FrozenModelImpl&>(*frozen);
  const at::Tensor ids = at::randint(0, 40, {3, 7}, at::kLong);
  // The clone keeps the fill below from overwriting the input ids as well.
  at::Tensor labels = ids.clone();
  labels.narrow(1, 0, 3).fill_(tr::k_ignore_index);
  // The rejected side has 5 positions against 7, so the two sides need not share a length. It
  // serves as its own labels, which trains every position after the first.
  const at::Tensor rejected = at::randint(0, 40, {3, 5}, at::kLong);
  EXPECT_FALSE(reference.forward(ids).requires_grad());
  // The final 0.5 must not show in the reported loss: a scaled value would be 0.3466 and not ln 2.
  const auto loss = tr::dpo_loss_backward(ts::trainable_model_impl(*policy), reference,
                                          {ids, labels}, {rejected, rejected}, 0.1, 0.5);
  ASSERT_TRUE(loss) << loss.error().message();
  EXPECT_NEAR(*loss, std::log(2.0), 1e-6);
  double norm = 0;
  for (const at::Tensor& v : ts::collect_lora_vars(policy_store)) {
    // At z = 0 the slope of the loss is not zero, so gradients flow although policy and reference
    // agree. With the B factors at zero the A factors' gradients vanish, and the sum comes from
    // the B factors.
    if (v.grad().defined()) norm += v.grad().square().sum().item<double>();
  }
  EXPECT_GT(norm, 0.0);
}

}  // namespace preference_test
