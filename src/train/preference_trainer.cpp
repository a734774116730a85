// The preference methods' constructors and steps on the engine side: the refusals, the learning
// rate and the batch's shapes here, the forward and backward passes in the libtorch library
// (train/preference_step_api.hpp), and the update that ends every step (run_step_update).

#include "train/preference_trainer.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "train/batch.hpp"
#include "train/preference_step_api.hpp"
#include "train/sft_step_api.hpp"
#include "train/train_torch_api.hpp"
#include "train/trainer.hpp"

namespace vornek::train {

namespace {

// Trainer::create from the configuration's core, then the sink and the method's settings (the
// rest of the configuration, stored as given).
template <class Settings, class Config>
std::expected<Trainer, TrainError> build_trainer(Config config,
                                                 std::optional<Settings> Trainer::*method,
                                                 std::shared_ptr<tensor::TorchVarStore> varmap,
                                                 tensor::Device device,
                                                 std::shared_ptr<ProgressSink> progress) {
  // Moves out `core` alone. The method's settings sit in the base part of `config`, so they are
  // still whole when they are moved into the trainer below.
  auto trainer = Trainer::create(std::move(config.core), std::move(varmap), device);
  if (!trainer) return trainer;
  // Set after creation has succeeded, since a failed result holds no trainer to write to. The
  // optional filled next is also the trainer's mark of its method: the steps test it with
  // has_value().
  trainer->progress = std::move(progress);
  (*trainer).*method = Settings(std::move(static_cast<Settings&>(config)));
  return trainer;
}

// A step's refusals, in the order they are checked.
struct StepRefusals {
  // Checked first, so a trainer of another method that has no model yet is told to load one, not
  // that it is of the wrong method.
  const char* no_policy;
  const char* no_reference;  //!< null for the methods without a reference model
  const char* other_method;
};

// Initialised by position: policy, reference, method. Swapping two texts would still compile and
// report the wrong cause.
constexpr StepRefusals k_dpo_refusals{
    "Trainer::step_dpo requires a loaded policy model — call load_models_dpo first",
    "Trainer::step_dpo requires a loaded reference model — call load_models_dpo first",
    "Trainer::step_dpo requires a DPO trainer (use Trainer::new_dpo)"};
constexpr StepRefusals k_kto_refusals{
    "Trainer::step_kto requires a loaded policy model — call load_models_kto first",
    "Trainer::step_kto requires a loaded reference model — call load_models_kto first",
    "Trainer::step_kto requires a KTO trainer (use Trainer::new_kto)"};
// The null in second place makes refusal() skip the reference check, so an ORPO step runs with the
// policy alone.
constexpr StepRefusals k_orpo_refusals{
    "Trainer::step_orpo requires a loaded policy model — call load_models_orpo first", nullptr,
    "Trainer::step_orpo requires an ORPO trainer (use Trainer::new_orpo)"};
constexpr StepRefusals k_simpo_refusals{
    "Trainer::step_simpo requires a loaded policy model — call load_models_simpo first", nullptr,
    "Trainer::step_simpo requires a SimPO trainer (use Trainer::new_simpo)"};

// Answers the first refusal that applies, or none. After none, the caller may dereference the
// model, the settings of its method and, where `texts` has a reference text, the reference model.
// `of_method` comes from the caller because each method has its own optional in the trainer.
std::optional<TrainError> refusal(const Trainer& trainer, const StepRefusals& texts,
                                  bool of_method) {
  if (!trainer.model) return TrainError::invalid_config(texts.no_policy);
  if (texts.no_reference != nullptr && !trainer.reference_model) {
    return TrainError::invalid_config(texts.no_reference);
  }
  if (!of_method) return TrainError::invalid_config(texts.other_method);
  return std::nullopt;
}

// Shape failures take the tensor category, as failures of the library do, while the refusals above
// are configuration errors.
TrainError shape_failure(std::string text) {
  return TrainError::tensor(tensor::TensorError::shape(std::move(text)));
}

// One side of a batch as the library takes it: ids [B, T] and labels of the same shape.
std::expected<TokenRows, TrainError> rows_of(const BatchTensor<std::uint32_t>& ids,
                                             const BatchTensor<std::int64_t>& labels,
                                             std::string_view side) {
  // The rank test is what makes shape[0] and shape[1] below valid to read. Ids of [2, 8] with
  // labels of [2, 7] fail as "chosen labels of shape [2, 7] do not match the input's [2, 8]".
  if (ids.shape.size() != 2 || labels.shape != ids.shape) {
    return std::unexpected(
        shape_failure(fmt::format("{} labels of shape [{}] do not match the input's [{}]", side,
                                  fmt::join(labels.shape, ", "), fmt::join(ids.shape, ", "))));
  }
  // The rows hold spans over the batch's values, not copies, so the batch must outlive them and
  // stay unchanged until the passes are done.
  return TokenRows{ids.values, labels.values, ids.shape[0], ids.shape[1]};
}

// Two sets of views into one batch, bound to its lifetime.
struct PairRows {
  TokenRows chosen;
  TokenRows rejected;
};

// The two sides of a preference batch: each of its own length, both of the same rows.
std::expected<PairRows, TrainError> pair_of(const PreferenceBatch& batch) {
  // With both sides malformed, the chosen side's error is the one reported.
  auto chosen = rows_of(batch.chosen_input_ids, batch.chosen_labels, "chosen");
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto rejected = rows_of(batch.rejected_input_ids, batch.rejected_labels, "rejected");
  if (!rejected) return std::unexpected(std::move(rejected.error()));
  // Row i of one side is compared with row i of the other, so the counts must agree, while the
  // lengths may differ: [2, 10] against [2, 7] passes, [2, 10] against [3, 10] fails.
  if (chosen->batch != rejected->batch) {
    return std::unexpected(shape_failure(
        fmt::format("{} chosen rows against {} rejected rows", chosen->batch, rejected->batch)));
  }
  return PairRows{*chosen, *rejected};
}

// Must run before the update, which uses the rate, and while global_step still counts the steps
// before this one. With a base rate of 1e-4 and 3 warmup steps, step 0 gets 1e-4 · 1/4 = 2.5e-5.
void set_step_rate(Trainer& trainer) {
  trainer.optimizer->set_learning_rate(trainer.schedule.lr(trainer.global_step));
}

// The training library of the product, for a trainer that passed its step's refusals.
template <class Run, class Batch>
std::expected<float, TrainError> with_library(Trainer& trainer, const Batch& batch, Run run) {
  // A library that cannot be opened fails the step here, before `run` has touched the trainer.
  auto api = train_torch_api();
  if (!api) return std::unexpected(TrainError::tensor(std::move(api.error())));
  // Two interfaces go in: the preference one for the loss and gradients, the SFT one for the
  // update that ends the step. `run` receives both as arguments, so the run functions don't depend
  // on where they come from.
  return run(trainer, (*api)->preference_step(), (*api)->sft_step(), batch);
}

}  // namespace

// The member pointer picks the field to fill, and with it the method the trainer will accept steps
// for. Settings is named explicitly because it selects the base part of the configuration to keep.
std::expected<Trainer, TrainError> Trainer::new_dpo(DpoConfig config,
                                                    std::shared_ptr<tensor::TorchVarStore> varmap,
                                                    tensor::Device device,
                                                    std::shared_ptr<ProgressSink> progress) {
  return build_trainer<DpoSettings>(std::move(config), &Trainer::dpo, std::move(varmap), device,
                                    std::move(progress));
}

// The optional reference repository and revision are stored along with beta and the two lambdas;
// model loading later reads them from this field.
std::expected<Trainer, TrainError> Trainer::new_kto(KtoConfig config,
                                                    std::shared_ptr<tensor::TorchVarStore> varmap,
                                                    tensor::Device device,
                                                    std::shared_ptr<ProgressSink> progress) {
  return build_trainer<KtoSettings>(std::move(config), &Trainer::kto, std::move(varmap), device,
                                    std::move(progress));
}

std::expected<Trainer, TrainError> Trainer::new_orpo(OrpoConfig config,
                                                     std::shared_ptr<tensor::TorchVarStore> varmap,
                                                     tensor::Device device,
                                                     std::shared_ptr<ProgressSink> progress) {
  return build_trainer<OrpoSettings>(std::move(config), &Trainer::orpo, std::move(varmap), device,
                                     std::move(progress));
}

std::expected<Trainer, TrainError> Trainer::new_simpo(SimpoConfig config,
                                                      std::shared_ptr<tensor::TorchVarStore> varmap,
                                                      tensor::Device device,
                                                      std::shared_ptr<ProgressSink> progress) {
  return build_trainer<SimpoSettings>(std::move(config), &Trainer::simpo, std::move(varmap), device,
                                      std::move(progress));
}

// Repeats the refusals of Trainer::step_dpo because it can also be called directly with other
// interfaces; the dereferences below rely on them.
std::expected<float, TrainError> run_dpo_step(Trainer& trainer, PreferenceStepApi& api,
                                              SftStepApi& update, const PreferenceBatch& batch) {
  if (auto refused = refusal(trainer, k_dpo_refusals, trainer.dpo.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  // Comes before the shape checks, so a misshapen batch leaves the new rate set but no gradients
  // added.
  set_step_rate(trainer);
  auto rows = pair_of(batch);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // With beta 0.1, a chosen side 2 above the reference and a rejected side 5 below it give 0.1 ·
  // (2 + 5) = 0.7, a loss of −log σ(0.7) ≈ 0.403.
  const float beta = trainer.dpo->beta;
  // run_step_update supplies the scale and the callback hands back the unscaled loss: at scale
  // 0.25 a loss of 2.0 is answered as 2.0 while its gradients are those of 0.5. The lambda
  // captures locals by reference, so it must not be kept beyond this call.
  return run_step_update(trainer, update, [&](double scale) {
    return api.dpo_loss_and_backward(*trainer.model, *trainer.reference_model, rows->chosen,
                                     rows->rejected, beta, scale);
  });
}

std::expected<float, TrainError> run_kto_step(Trainer& trainer, PreferenceStepApi& api,
                                              SftStepApi& update, const RatedBatch& batch) {
  if (auto refused = refusal(trainer, k_kto_refusals, trainer.kto.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  set_step_rate(trainer);
  // Ratings belong to single completions, so there is one set of rows and no pairing; "rated"
  // serves the error text.
  auto rows = rows_of(batch.input_ids, batch.labels, "rated");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Needs one flag per row in a one-dimensional tensor; flags of [4, 1] for 4 rows are refused.
  // The value count is compared too, because the library receives a bare span without the shape.
  if (batch.desirable.shape != std::vector<std::int64_t>{rows->batch} ||
      batch.desirable.values.size() != static_cast<std::size_t>(rows->batch)) {
    return std::unexpected(
        shape_failure(fmt::format("desirable flags of shape [{}] for a batch of {} rows",
                                  fmt::join(batch.desirable.shape, ", "), rows->batch)));
  }
  const KtoSettings& kto = *trainer.kto;
  return run_step_update(trainer, update, [&](double scale) {
    // A flag of 1 selects the lambda_d term and 0 the lambda_u term. Where policy and reference
    // agree, both terms are −log σ(0) ≈ 0.693, so one row of each with weights 1 and 2 averages
    // (0.693 + 1.386) / 2 ≈ 1.04.
    return api.kto_loss_and_backward(*trainer.model, *trainer.reference_model, *rows,
                                     batch.desirable.values, kto.beta, kto.lambda_d, kto.lambda_u,
                                     scale);
  });
}

std::expected<float, TrainError> run_orpo_step(Trainer& trainer, PreferenceStepApi& api,
                                               SftStepApi& update, const PreferenceBatch& batch) {
  if (auto refused = refusal(trainer, k_orpo_refusals, trainer.orpo.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  set_step_rate(trainer);
  auto rows = pair_of(batch);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Weighs the odds-ratio term alone: a supervised loss of 2.0 and a mean term of 0.5 give 2.0 +
  // 0.1 · 0.5 = 2.05. At 0 the supervised loss is left.
  const float lambda = trainer.orpo->lambda;
  return run_step_update(trainer, update, [&](double scale) {
    return api.orpo_loss_and_backward(*trainer.model, rows->chosen, rows->rejected, lambda, scale);
  });
}

std::expected<float, TrainError> run_simpo_step(Trainer& trainer, PreferenceStepApi& api,
                                                SftStepApi& update, const PreferenceBatch& batch) {
  if (auto refused = refusal(trainer, k_simpo_refusals, trainer.simpo.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  set_step_rate(trainer);
  auto rows = pair_of(batch);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Gamma is taken off before beta scales: averages of −1.0 and −2.5 with gamma 1 and beta 2 give
  // 2 · (1.5 − 1) = 1, a loss of −log σ(1) ≈ 0.313 for a valid row.
  const SimpoSettings simpo = *trainer.simpo;
  return run_step_update(trainer, update, [&](double scale) {
    return api.simpo_loss_and_backward(*trainer.model, rows->chosen, rows->rejected, simpo.beta,
                                       simpo.gamma, scale);
  });
}

// The refusals come before the library is opened: a refused step needs no libtorch.
std::expected<float, TrainError> Trainer::step_dpo(const PreferenceBatch& batch) {
  if (auto refused = refusal(*this, k_dpo_refusals, dpo.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  // run_dpo_step goes in as a plain function, and its batch parameter must match the type passed
  // here.
  return with_library(*this, batch, run_dpo_step);
}

std::expected<float, TrainError> Trainer::step_kto(const RatedBatch& batch) {
  if (auto refused = refusal(*this, k_kto_refusals, kto.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  return with_library(*this, batch, run_kto_step);
}

// Needs the policy and the ORPO settings; a missing reference model is no obstacle.
std::expected<float, TrainError> Trainer::step_orpo(const PreferenceBatch& batch) {
  if (auto refused = refusal(*this, k_orpo_refusals, orpo.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  return with_library(*this, batch, run_orpo_step);
}

std::expected<float, TrainError> Trainer::step_simpo(const PreferenceBatch& batch) {
  if (auto refused = refusal(*this, k_simpo_refusals, simpo.has_value())) {
    return std::unexpected(std::move(*refused));
  }
  // The float that comes back is whatever run_step_update answers, passed through unchanged;
  // errors from opening the library or from the run take the same path.
  return with_library(*this, batch, run_simpo_step);
}

}  // namespace vornek::train
