/*
 * Turns token batches into preference-training losses and runs their backward passes. A call
 * enters through the step API, which checks the host rows and makes tensors of them. A
 * *_loss_backward function then runs the models, reduces logits to one log-probability per row,
 * feeds these to a pure loss formula and backpropagates the scaled result. DPO and KTO measure the
 * policy against a frozen reference run without gradients; ORPO and SimPO use the policy alone and
 * work on per-token averages. Errors travel back as std::unexpected, and those found before the
 * backward pass leave the gradients untouched.
 */
#include "train/torch/preference.hpp"

#include <fmt/format.h>

#include <vector>

#include "tensor/torch/model_parts.hpp"
#include "train/batch.hpp"
#include "train/torch/step.hpp"

namespace vornek::train {

namespace {

// 1 − 0.9999999 in f64: the floor of 1 − p. Formed in f64 because the cap's f32 neighbour,
// 0.99999988, would give a floor of 1.19e-7 and log-odds of 15.94 in place of 16.12.
constexpr double k_odds_floor = 1.0 - 0.9999999;

tensor::TensorError shape_fault(std::string text) {
  return tensor::TensorError::shape(std::move(text));
}

// The unscaled value of `loss`, after the backward pass of loss × `scale` when the loss has a
// graph to run it through.
float backward_scaled(const at::Tensor& loss, double scale) {
  // The value is read before scaling, so callers see the plain loss: with loss 0.8 and scale 0.25
  // this returns 0.8, while the gradients are those of 0.2.
  const float value = loss.item<float>();
  // A loss without a graph is possible: rows of fewer than two positions score as constant zeros,
  // and backward() on such a tensor would throw. In that case the value is still returned and no
  // gradient is added.
  if (loss.requires_grad()) (loss * scale).backward();
  return value;
}

}  // namespace

// Sums, for each row, the log-probabilities of its target tokens, giving a tensor of shape [B].
// Position t predicts the label at t + 1, so with T = 4 the logits at 0, 1 and 2 are scored
// against the labels at 1, 2 and 3. A row whose targets are all ignored gets 0. The result keeps
// the logits' graph, if they have one.
std::expected<at::Tensor, tensor::TensorError> sequence_log_probs(const at::Tensor& logits,
                                                                  const at::Tensor& labels) {
  if (logits.dim() != 3) {
    return std::unexpected(
        shape_fault(fmt::format("sequence log-probabilities need logits [B, T, V], got shape [{}]",
                                fmt::join(logits.sizes(), ", "))));
  }
  const std::int64_t rows = logits.size(0);
  const std::int64_t length = logits.size(1);
  // Checked by hand because gather accepts an index smaller than its input in the other
  // dimensions, so labels with too few rows could be scored without an error.
  if (labels.dim() != 2 || labels.size(0) != rows || labels.size(1) != length) {
    return std::unexpected(
        shape_fault(fmt::format("labels of shape [{}] do not match the logits' [{}, {}]",
                                fmt::join(labels.sizes(), ", "), rows, length)));
  }
  return tensor::torch_side::torch_guarded<at::Tensor>([&]() -> at::Tensor {
    const at::TensorOptions f32 = at::TensorOptions().dtype(at::kFloat).device(logits.device());
    // One position or none: nothing is predicted.
    if (length < 2) return at::zeros({rows}, f32);
    const std::int64_t scored = length - 1;
    // The last position is dropped since no label follows it. The cast to f32 comes before the
    // softmax so that lower-precision logits don't lose digits in terms that are then summed over
    // the whole row.
    const at::Tensor logp = at::log_softmax(logits.narrow(1, 0, scored).to(at::kFloat), 2);
    const at::Tensor targets = labels.narrow(1, 1, scored).to(at::kLong);
    const at::Tensor valid = targets.ne(k_ignore_index);
    // Untrained positions gather token 0 and are multiplied by 0: the graph stays whole and
    // their logits get a gradient of exactly 0.
    const at::Tensor safe = at::where(valid, targets, at::zeros_like(targets));
    const at::Tensor picked = logp.gather(2, safe.unsqueeze(2)).squeeze(2);
    return (picked * valid.to(at::kFloat)).sum(1);
  });
}

// Counts the targets that sequence_log_probs sums, so the shift and the ignore test must stay the
// same in both. The first label is never a target: a row of labels [5, ignored, 7, 8] counts 2.
// Counts are f32, ready to be divisors.
std::expected<at::Tensor, tensor::TensorError> target_token_counts(const at::Tensor& labels) {
  if (labels.dim() != 2) {
    return std::unexpected(shape_fault(
        fmt::format("labels need 2 dimensions [B, T], got [{}]", fmt::join(labels.sizes(), ", "))));
  }
  return tensor::torch_side::torch_guarded<at::Tensor>([&]() -> at::Tensor {
    const std::int64_t length = labels.size(1);
    if (length < 2) {
      return at::zeros({labels.size(0)},
                       at::TensorOptions().dtype(at::kFloat).device(labels.device()));
    }
    return labels.narrow(1, 1, length - 1).ne(k_ignore_index).to(at::kFloat).sum(1);
  });
}

// Computes ln σ(x) without forming σ(x), which would underflow for very negative x. The exponent
// is never positive, so exp can't overflow: x = 2 gives 0 − ln(1 + e⁻²) = −0.127, and x = −2 gives
// −2 − 0.127 = −2.127.
at::Tensor log_sigmoid(const at::Tensor& x) {
  // minimum, not clamp: at x = 0 it splits the gradient between its two arguments, so that
  // the derivative there is σ(0) = 1/2 (abs contributes 0), as it is everywhere else.
  return at::minimum(x, at::zeros_like(x)) - at::log1p(at::exp(-at::abs(x)));
}

// Takes x = ln p and returns ln(p / (1 − p)); p = 0.5 gives −0.693 + 0.693 = 0. At x = 0 the floor
// holds the result at 16.12 instead of infinity, and the gradient then comes from the leading x
// alone.
at::Tensor log_odds(const at::Tensor& x) {
  // ln(1 − min(eˣ, cap)) as ln(max(1 − eˣ, 1 − cap)), with 1 − eˣ as −expm1(x): the floor
  // stays 1e-7 in f32, and 1 − eˣ keeps its digits for x near 0.
  return x - at::log(at::clamp_min(-at::expm1(x), k_odds_floor));
}

// Divides each row's summed log-probability by its target count and marks the rows that have one:
// a sum of −6 over 3 targets gives average −2 and mark 1.
std::expected<SideAverage, tensor::TensorError> side_average(const at::Tensor& lp,
                                                             const at::Tensor& counts) {
  return tensor::torch_side::torch_guarded<SideAverage>([&] {
    const at::Tensor counted = counts.to(lp.scalar_type());
    const at::Tensor has = counted.gt(at::zeros_like(counted));
    // A count of 0 is replaced by 1, so an empty row averages 0 / 1 = 0. Dividing by 0 would give
    // NaN, which later multiplication by the mark 0 would not remove.
    const at::Tensor divisor = at::where(has, counted, at::ones_like(counted));
    return SideAverage{lp / divisor, has.to(lp.scalar_type())};
  });
}

// Compares how far the policy has moved from the reference on each side, using whole-row sums, not
// averages. With policy −10 and −15, reference −12 and −14 and beta 0.1, z = (2 − (−1)) × 0.1 =
// 0.3 and the row's loss is 0.554. When policy and reference agree, z = 0 and the loss is ln 2 =
// 0.693.
std::expected<at::Tensor, tensor::TensorError> dpo_loss(const at::Tensor& pi_c,
                                                        const at::Tensor& pi_r,
                                                        const at::Tensor& rho_c,
                                                        const at::Tensor& rho_r, double beta) {
  return tensor::torch_side::torch_guarded<at::Tensor>([&] {
    const at::Tensor z = ((pi_c - rho_c) - (pi_r - rho_r)) * beta;
    return (-train::log_sigmoid(z)).mean();
  });
}

// Scores unpaired rows. A flag y of 1 selects the first term, which falls as r grows; a flag of 0
// selects the second, which rises with r. At r = 1 and unit weights these are 0.313 and 1.313. The
// mean runs over the whole batch, not over the two groups separately.
std::expected<at::Tensor, tensor::TensorError> kto_loss(const at::Tensor& pi, const at::Tensor& rho,
                                                        const at::Tensor& y, double beta,
                                                        double lambda_d, double lambda_u) {
  return tensor::torch_side::torch_guarded<at::Tensor>([&] {
    const at::Tensor r = (pi - rho) * beta;
    const at::Tensor desirable = y.to(pi.scalar_type());
    const at::Tensor undesirable = 1.0 - desirable;
    const at::Tensor rows = desirable * lambda_d * (-train::log_sigmoid(r)) +
                            undesirable * lambda_u * (-train::log_sigmoid(-r));
    return rows.mean();
  });
}

// Adds to the supervised loss a penalty on the log-odds of chosen against rejected; equal averages
// give ln 2 per row before weighting by lambda.
std::expected<at::Tensor, tensor::TensorError> orpo_loss(const at::Tensor& nll,
                                                         const at::Tensor& avg_c,
                                                         const at::Tensor& avg_r,
                                                         const at::Tensor& valid, double lambda) {
  return tensor::torch_side::torch_guarded<at::Tensor>([&] {
    const at::Tensor ratio = -train::log_sigmoid(log_odds(avg_c) - log_odds(avg_r));
    // An invalid row may hold an average of 0, where log_odds would be infinite but for its floor;
    // being finite, its ratio times 0 is 0 and not NaN. Such rows still count in the mean: ratios
    // 0.5 and 0.7 with valid 1 and 0 give 0.25.
    return nll + (ratio * valid).mean() * lambda;
  });
}

std::expected<at::Tensor, tensor::TensorError> simpo_loss(const at::Tensor& avg_c,
                                                          const at::Tensor& avg_r,
                                                          const at::Tensor& valid, double beta,
                                                          double gamma) {
  return tensor::torch_side::torch_guarded<at::Tensor>([&] {
    const at::Tensor z = ((avg_c - avg_r) - gamma) * beta;
    return (-train::log_sigmoid(z) * valid).mean();
  });
}

namespace torch_side {

at::Tensor FrozenModelImpl::forward(const at::Tensor& ids) const {
  // The guard covers this call only. Later operations on the returned logits record nothing
  // either, since their input needs no gradient, so backward never reaches the reference.
  const at::NoGradGuard no_grad;
  return trainable_model_impl(*model_).forward_frozen(ids);
}

std::expected<Logits, TensorError> FrozenModelImpl::forward_frozen(
    std::span<const std::uint32_t> ids, std::int64_t batch, std::int64_t seq) {
  return model_->logits(ids, batch, seq);
}

}  // namespace torch_side

namespace {

// A side's policy log-probabilities, from the policy's logits with their graph.
std::expected<at::Tensor, tensor::TensorError> policy_log_probs(
    const torch_side::TrainableModelImpl& policy, const SideTensors& side) {
  // The forward pass runs before sequence_log_probs enters its own torch_guarded, so the loss
  // functions calling this helper wrap their whole body in another.
  return sequence_log_probs(policy.forward(side.ids), side.labels);
}

std::expected<at::Tensor, tensor::TensorError> reference_log_probs(
    const torch_side::FrozenModelImpl& reference, const SideTensors& side) {
  return sequence_log_probs(reference.forward(side.ids), side.labels);
}

// The average log-probabilities of both sides and the rows where both have a target.
struct PairAverages {
  at::Tensor avg_c;
  at::Tensor avg_r;
  // 1 where both sides have a target, else 0, in the log-probabilities' dtype so that it can
  // multiply the row losses.
  at::Tensor valid;
};

// Each log-probability tensor must come with the side it was computed from, as the counts are
// taken from that side's labels.
std::expected<PairAverages, tensor::TensorError> pair_averages(const at::Tensor& lp_c,
                                                               const SideTensors& chosen,
                                                               const at::Tensor& lp_r,
                                                               const SideTensors& rejected) {
  auto n_c = target_token_counts(chosen.labels);
  if (!n_c) return std::unexpected(std::move(n_c.error()));
  auto n_r = target_token_counts(rejected.labels);
  if (!n_r) return std::unexpected(std::move(n_r.error()));
  auto c = side_average(lp_c, *n_c);
  if (!c) return std::unexpected(std::move(c.error()));
  auto r = side_average(lp_r, *n_r);
  if (!r) return std::unexpected(std::move(r.error()));
  // The product of two 0/1 marks acts as a logical and: one empty side is enough to drop the pair.
  return PairAverages{c->avg, r->avg, c->has * r->has};
}

}  // namespace

// Both policy graphs stay alive until the single backward pass at the end, because the loss joins
// the two sides; the reference passes add no graph.
std::expected<float, tensor::TensorError> dpo_loss_backward(
    const torch_side::TrainableModelImpl& policy, const torch_side::FrozenModelImpl& reference,
    const SideTensors& chosen, const SideTensors& rejected, double beta, double scale) {
  return tensor::torch_side::torch_guarded<float>(
      [&]() -> std::expected<float, tensor::TensorError> {
        auto pi_c = policy_log_probs(policy, chosen);
        if (!pi_c) return std::unexpected(std::move(pi_c.error()));
        auto pi_r = policy_log_probs(policy, rejected);
        if (!pi_r) return std::unexpected(std::move(pi_r.error()));
        auto rho_c = reference_log_probs(reference, chosen);
        if (!rho_c) return std::unexpected(std::move(rho_c.error()));
        auto rho_r = reference_log_probs(reference, rejected);
        if (!rho_r) return std::unexpected(std::move(rho_r.error()));
        auto loss = dpo_loss(*pi_c, *pi_r, *rho_c, *rho_r, beta);
        if (!loss) return std::unexpected(std::move(loss.error()));
        return backward_scaled(*loss, scale);
      });
}

// Desirable and undesirable rows share one batch, so one policy pass and one reference pass are
// enough.
std::expected<float, tensor::TensorError> kto_loss_backward(
    const torch_side::TrainableModelImpl& policy, const torch_side::FrozenModelImpl& reference,
    const SideTensors& rows, const at::Tensor& desirable, double beta, double lambda_d,
    double lambda_u, double scale) {
  return tensor::torch_side::torch_guarded<float>(
      [&]() -> std::expected<float, tensor::TensorError> {
        auto pi = policy_log_probs(policy, rows);
        if (!pi) return std::unexpected(std::move(pi.error()));
        auto rho = reference_log_probs(reference, rows);
        if (!rho) return std::unexpected(std::move(rho.error()));
        auto loss = kto_loss(*pi, *rho, desirable.to(at::kFloat), beta, lambda_d, lambda_u);
        if (!loss) return std::unexpected(std::move(loss.error()));
        return backward_scaled(*loss, scale);
      });
}

std::expected<float, tensor::TensorError> orpo_loss_backward(
    const torch_side::TrainableModelImpl& policy, const SideTensors& chosen,
    const SideTensors& rejected, double lambda, double scale) {
  return tensor::torch_side::torch_guarded<float>(
      [&]() -> std::expected<float, tensor::TensorError> {
        // The chosen logits feed both the supervised term and the log-odds term. One forward pass
        // serves both, and the backward pass adds up their gradients.
        const at::Tensor logits_c = policy.forward(chosen.ids);
        const at::Tensor logits_r = policy.forward(rejected.ids);
        // The supervised term is the supervised step's loss on the chosen side.
        auto pairs = next_token_pairs(logits_c, chosen.labels);
        if (!pairs) return std::unexpected(std::move(pairs.error()));
        auto nll = masked_cross_entropy(pairs->logits, pairs->targets, k_ignore_index);
        if (!nll) return std::unexpected(std::move(nll.error()));
        auto lp_c = sequence_log_probs(logits_c, chosen.labels);
        if (!lp_c) return std::unexpected(std::move(lp_c.error()));
        auto lp_r = sequence_log_probs(logits_r, rejected.labels);
        if (!lp_r) return std::unexpected(std::move(lp_r.error()));
        auto pair = pair_averages(*lp_c, chosen, *lp_r, rejected);
        if (!pair) return std::unexpected(std::move(pair.error()));
        auto loss = orpo_loss(*nll, pair->avg_c, pair->avg_r, pair->valid, lambda);
        if (!loss) return std::unexpected(std::move(loss.error()));
        return backward_scaled(*loss, scale);
      });
}

// Needs no reference model: the per-row sums become averages through pair_averages, which also
// finds the rows to leave out.
std::expected<float, tensor::TensorError> simpo_loss_backward(
    const torch_side::TrainableModelImpl& policy, const SideTensors& chosen,
    const SideTensors& rejected, double beta, double gamma, double scale) {
  return tensor::torch_side::torch_guarded<float>(
      [&]() -> std::expected<float, tensor::TensorError> {
        auto lp_c = policy_log_probs(policy, chosen);
        if (!lp_c) return std::unexpected(std::move(lp_c.error()));
        auto lp_r = policy_log_probs(policy, rejected);
        if (!lp_r) return std::unexpected(std::move(lp_r.error()));
        auto pair = pair_averages(*lp_c, chosen, *lp_r, rejected);
        if (!pair) return std::unexpected(std::move(pair.error()));
        auto loss = simpo_loss(pair->avg_c, pair->avg_r, pair->valid, beta, gamma);
        if (!loss) return std::unexpected(std::move(loss.error()));
        return backward_scaled(*loss, scale);
      });
}

namespace {

std::expected<SideTensors, tensor::TensorError> side_tensors(const TokenRows& rows,
                                                             std::string_view side) {
  const auto cells = static_cast<std::size_t>(rows.batch * rows.seq);
  // The signs are tested as well as the sizes because two negatives multiply to a plausible count:
  // −2 × −3 gives 6 cells. The side name serves only the error message.
  if (rows.batch < 0 || rows.seq < 0 || rows.input_ids.size() != cells ||
      rows.labels.size() != cells) {
    return std::unexpected(
        shape_fault(fmt::format("the {} rows of [{}, {}] have {} input ids and {} labels", side,
                                rows.batch, rows.seq, rows.input_ids.size(), rows.labels.size())));
  }
  return tensor::torch_side::torch_guarded<SideTensors>([&] {
    return SideTensors{torch_side::token_tensor(rows.input_ids, rows.batch, rows.seq),
                       batch_tensor(rows.labels, rows.batch, rows.seq)};
  });
}

// The loss functions need the concrete type to run the reference on tensors. The pointer returned
// is borrowed from `model`; another implementation of FrozenModel yields an error.
std::expected<torch_side::FrozenModelImpl*, tensor::TensorError> frozen_impl(FrozenModel& model) {
  auto* impl = dynamic_cast<torch_side::FrozenModelImpl*>(&model);
  if (impl == nullptr) {
    return std::unexpected(tensor::TensorError::unsupported(
        "the reference model was not made by the training library"));
  }
  return impl;
}

// Holds no state of its own: models and rows arrive with every call. Arguments are checked and
// converted before a model runs, so a malformed batch is refused before the costly work.
class PreferenceApi final : public PreferenceStepApi {
 public:
  // Takes over the model, so the caller's pointer is empty afterwards, and returns it as the type
  // that frozen_impl accepts.
  std::shared_ptr<FrozenModel> freeze(std::unique_ptr<TrainableModel> model) override {
    return std::make_shared<torch_side::FrozenModelImpl>(std::move(model));
  }

  std::expected<float, tensor::TensorError> dpo_loss_and_backward(
      TrainableModel& policy, FrozenModel& reference, const TokenRows& chosen,
      const TokenRows& rejected, float beta, double scale) override {
    auto ref = frozen_impl(reference);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto c = side_tensors(chosen, "chosen");
    if (!c) return std::unexpected(std::move(c.error()));
    auto r = side_tensors(rejected, "rejected");
    if (!r) return std::unexpected(std::move(r.error()));
    // The first star of `**ref` unwraps the expected, the second follows the pointer inside it.
    return dpo_loss_backward(torch_side::trainable_model_impl(policy), **ref, *c, *r, beta, scale);
  }

  std::expected<float, tensor::TensorError> kto_loss_and_backward(
      TrainableModel& policy, FrozenModel& reference, const TokenRows& rows,
      std::span<const float> desirable, float beta, float lambda_d, float lambda_u,
      double scale) override {
    auto ref = frozen_impl(reference);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto side = side_tensors(rows, "rated");
    if (!side) return std::unexpected(std::move(side.error()));
    // Without this check a single flag would broadcast over all rows unnoticed. side_tensors has
    // already refused a negative batch, so the cast can't wrap.
    if (desirable.size() != static_cast<std::size_t>(rows.batch)) {
      return std::unexpected(shape_fault(
          fmt::format("{} desirable flags for a batch of {} rows", desirable.size(), rows.batch)));
    }
    // Building the flag tensor can throw too, and it happens outside the guard within
    // kto_loss_backward. at::tensor copies the flags, so the span need not outlive the call.
    return tensor::torch_side::torch_guarded<float>([&] {
      const at::Tensor y = at::tensor(at::ArrayRef<float>(desirable.data(), desirable.size()));
      return kto_loss_backward(torch_side::trainable_model_impl(policy), **ref, *side, y, beta,
                               lambda_d, lambda_u, scale);
    });
  }

  std::expected<float, tensor::TensorError> orpo_loss_and_backward(TrainableModel& policy,
                                                                   const TokenRows& chosen,
                                                                   const TokenRows& rejected,
                                                                   float lambda,
                                                                   double scale) override {
    auto c = side_tensors(chosen, "chosen");
    if (!c) return std::unexpected(std::move(c.error()));
    auto r = side_tensors(rejected, "rejected");
    if (!r) return std::unexpected(std::move(r.error()));
    return orpo_loss_backward(torch_side::trainable_model_impl(policy), *c, *r, lambda, scale);
  }

  std::expected<float, tensor::TensorError> simpo_loss_and_backward(TrainableModel& policy,
                                                                    const TokenRows& chosen,
                                                                    const TokenRows& rejected,
                                                                    float beta, float gamma,
                                                                    double scale) override {
    auto c = side_tensors(chosen, "chosen");
    if (!c) return std::unexpected(std::move(c.error()));
    auto r = side_tensors(rejected, "rejected");
    if (!r) return std::unexpected(std::move(r.error()));
    return simpo_loss_backward(torch_side::trainable_model_impl(policy), *c, *r, beta, gamma,
                               scale);
  }
};

}  // namespace

// The one instance is built on the first call and shared by all callers, which works because it
// has no fields.
PreferenceStepApi& torch_side::preference_step_impl() {
  static PreferenceApi api;
  return api;
}

}  // namespace vornek::train
