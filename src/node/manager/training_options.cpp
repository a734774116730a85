/*
 * Turns the `config` argument of a training method into the trainer's configuration. The read
 * functions copy fields from the JavaScript object into records of optionals, in a fixed order
 * that decides which failure is seen first. The validate functions need no napi_env: they work on
 * those records alone, fill in defaults, apply the rules and narrow the checked numbers. Five
 * methods go through a nested core and the flat one of trainLora does not, but both end in the
 * same helpers, validate_run_fields and complete_run_fields. The device stays text until
 * training_device_of parses it.
 */
#include "node/manager/training_options.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "common/white_space.hpp"
#include "manager/training_device.hpp"
#include "napi/module_register.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::manager_area {

namespace {

using napi::FieldReader;
using napi::Result;

// ---- reading -----------------------------------------------------------------------------------

Result<JsLoraConfig> read_lora_object(napi_env env, napi_value value) {
  // The type name handed to the reader is the one that appears in the error text of a field that
  // fails to convert.
  FieldReader read(env, value, "JsLoraConfig");
  JsLoraConfig lora;
  // An absent field stays empty here; its default is chosen in validate_lora_config, so reading
  // never has to know the defaults.
  VORNEK_TRY_ASSIGN(lora.rank, read.optional<std::uint32_t>("rank"));
  VORNEK_TRY_ASSIGN(lora.alpha, read.optional<double>("alpha"));
  VORNEK_TRY_ASSIGN(lora.dropout, read.optional<double>("dropout"));
  VORNEK_TRY_ASSIGN(lora.target_modules, read.optional<std::vector<std::string>>("targetModules"));
  return lora;
}

// Only types are checked at this point: a learningRate of -1 is read without complaint and refused
// later by validate_optim_config.
Result<JsOptimConfig> read_optim_object(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsOptimConfig");
  JsOptimConfig optim;
  VORNEK_TRY_ASSIGN(optim.learning_rate, read.optional<double>("learningRate"));
  VORNEK_TRY_ASSIGN(optim.beta1, read.optional<double>("beta1"));
  VORNEK_TRY_ASSIGN(optim.beta2, read.optional<double>("beta2"));
  VORNEK_TRY_ASSIGN(optim.epsilon, read.optional<double>("epsilon"));
  VORNEK_TRY_ASSIGN(optim.weight_decay, read.optional<double>("weightDecay"));
  VORNEK_TRY_ASSIGN(optim.gradient_clip, read.optional<double>("gradientClip"));
  return optim;
}

Result<JsSchedulerConfig> read_scheduler_object(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsSchedulerConfig");
  JsSchedulerConfig scheduler;
  // The accepted texts come from the StringEnum specialization in the header, "constant", "linear"
  // and "cosine", not from the capitalised keys of the exported object.
  VORNEK_TRY_ASSIGN(scheduler.kind, read.optional<train::SchedulerKind>("kind"));
  VORNEK_TRY_ASSIGN(scheduler.warmup_steps, read.optional<std::uint32_t>("warmupSteps"));
  return scheduler;
}

// A seed is a bigint: the lowest word of its magnitude, its sign and higher words dropped.
Result<std::uint64_t> read_seed_value(napi_env env, napi_value value) {
  // For example -5n gives 5, and 2^64 + 7 gives 7.
  VORNEK_TRY_VALUE(seed, napi::from_napi<napi::BigInt>(env, value));
  return seed->words.front();
}

// maxSteps to device, in the order both configurations read them.
Result<void> read_run_counts(const FieldReader& read, JsRunFields& run) {
  VORNEK_TRY_ASSIGN(run.max_steps, read.optional<std::uint32_t>("maxSteps"));
  VORNEK_TRY_ASSIGN(run.batch_size, read.optional<std::uint32_t>("batchSize"));
  VORNEK_TRY_ASSIGN(run.gradient_accumulation_steps,
                    read.optional<std::uint32_t>("gradientAccumulationSteps"));
  VORNEK_TRY_ASSIGN(run.max_seq_len, read.optional<std::uint32_t>("maxSeqLen"));
  VORNEK_TRY_ASSIGN(run.eval_steps, read.optional<std::uint32_t>("evalSteps"));
  VORNEK_TRY_ASSIGN(run.save_steps, read.optional<std::uint32_t>("saveSteps"));
  // The seed needs its own reader because it arrives as a bigint, while the counts around it are
  // read as 32-bit numbers.
  VORNEK_TRY_ASSIGN(run.seed, read.optional_with<std::uint64_t>("seed", read_seed_value));
  VORNEK_TRY_ASSIGN(run.mixed_precision, read.optional<train::MixedPrecision>("mixedPrecision"));
  VORNEK_TRY_ASSIGN(run.device, read.optional<std::string>("device"));
  return {};
}

// Kept apart from read_run_counts because the two configurations call the pair in opposite orders:
// the flat one reads these two fields before the counts, the nested core after them.
Result<void> read_optim_and_scheduler(const FieldReader& read, JsRunFields& run) {
  VORNEK_TRY_ASSIGN(run.optim, read.optional_with<JsOptimConfig>("optim", read_optim_object));
  VORNEK_TRY_ASSIGN(run.scheduler,
                    read.optional_with<JsSchedulerConfig>("scheduler", read_scheduler_object));
  return {};
}

Result<JsTrainCoreConfig> read_core_object(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsTrainCoreConfig");
  JsTrainCoreConfig core;
  VORNEK_TRY_ASSIGN(core.base_model_repo, read.required<std::string>("baseModelRepo"));
  VORNEK_TRY_ASSIGN(core.base_model_revision, read.optional<std::string>("baseModelRevision"));
  VORNEK_TRY_ASSIGN(core.output_dir, read.required<std::string>("outputDir"));
  // The results named `counts` and `nested` carry no value; the macro is there to return early
  // when a read fails.
  VORNEK_TRY_VALUE(counts, read_run_counts(read, core.run));
  VORNEK_TRY_VALUE(nested, read_optim_and_scheduler(read, core.run));
  return core;
}

// `core` and `lora`, the first two fields of every nested configuration.
Result<JsTrainCoreConfig> read_core_field(const FieldReader& read) {
  return read.required_with<JsTrainCoreConfig>("core", read_core_object);
}

Result<std::optional<JsLoraConfig>> read_lora_field(const FieldReader& read) {
  return read.optional_with<JsLoraConfig>("lora", read_lora_object);
}

// ---- validation --------------------------------------------------------------------------------

napi::Error training_rule_failure(std::string_view text) {
  // The view is copied into a string, so a caller may pass a text that lives only for the call.
  return napi::Error(napi::Status::GenericFailure, std::string(text));
}

// Infinity and NaN fail as well as zero and negatives, so a "must be > 0" text can also answer an
// infinite value.
bool finite_positive(double value) {
  return std::isfinite(value) && value > 0;
}
// Negative zero passes: it compares equal to zero.
bool finite_non_negative(double value) {
  return std::isfinite(value) && value >= 0;
}
// NaN fails both comparisons.
bool in_unit_interval(double value) {
  // The range is half open: 0.0 passes and 1.0 does not.
  return value >= 0.0 && value < 1.0;
}

// A text of spaces alone counts as blank, but trimming serves the test only: " a " passes and is
// stored with its spaces.
bool blank_training_text(std::string_view text) {
  return common::trim_unicode_white_space(text).empty();
}

// What differs between the flat and the nested configuration when fields are absent. maxSteps is
// not here because both default to 1000.
struct CoreDefaults {
  std::string_view record;  //!< "TrainConfig" or "TrainCoreConfig": the rules' prefix
  std::uint64_t batch_size;
  std::uint64_t gradient_accumulation_steps;
  std::uint64_t max_seq_len;
};

// With no counts given, trainLora takes batches of 4 without accumulation, while the nested core
// takes batches of 1 accumulated over 8 steps, at half the sequence length.
constexpr CoreDefaults kLoraRunDefaults{"TrainConfig", 4, 1, 2048};
constexpr CoreDefaults kCoreDefaults{"TrainCoreConfig", 1, 8, 1024};

Result<void> check_positive_count(std::uint64_t value, const CoreDefaults& defaults,
                                  std::string_view field) {
  // An absent count has its default by now, so only an explicit 0 fails, with a text such as
  // "TrainConfig.batchSize must be > 0".
  if (value > 0) return {};
  return std::unexpected(training_rule_failure(std::string(defaults.record) + "." +
                                               std::string(field) + " must be > 0"));
}

// The checks that both configurations share, in their order: the two texts, then the four counts
// with their defaults. `lora` stays default-made: the caller validates its own in its place.
Result<train::TrainConfig> validate_run_fields(const std::string& repo,
                                               const std::string& output_dir,
                                               const JsRunFields& run,
                                               const CoreDefaults& defaults) {
  const std::string prefix(defaults.record);
  if (blank_training_text(repo))
    return std::unexpected(training_rule_failure(prefix + ".baseModelRepo must be non-empty"));
  if (blank_training_text(output_dir))
    return std::unexpected(training_rule_failure(prefix + ".outputDir must be non-empty"));
  train::TrainConfig config;
  config.base_model_repo = repo;
  config.output_dir = output_dir;
  // value_or replaces only an absent value: an explicit 0 is kept, so that the checks below can
  // refuse it.
  config.max_steps = run.max_steps.value_or(1000);
  // value_or returns the optional's own 32-bit type, so a default must fit 32 bits although
  // CoreDefaults stores it in 64.
  config.batch_size = run.batch_size.value_or(defaults.batch_size);
  config.gradient_accumulation_steps =
      run.gradient_accumulation_steps.value_or(defaults.gradient_accumulation_steps);
  config.max_seq_len = run.max_seq_len.value_or(defaults.max_seq_len);
  // The order of these four calls decides the message: with maxSteps and batchSize both 0, the
  // caller hears about maxSteps.
  VORNEK_TRY_VALUE(steps, check_positive_count(config.max_steps, defaults, "maxSteps"));
  VORNEK_TRY_VALUE(batch, check_positive_count(config.batch_size, defaults, "batchSize"));
  VORNEK_TRY_VALUE(accumulation, check_positive_count(config.gradient_accumulation_steps, defaults,
                                                      "gradientAccumulationSteps"));
  VORNEK_TRY_VALUE(length, check_positive_count(config.max_seq_len, defaults, "maxSeqLen"));
  // These two have no rule or default: an absent value stays absent and a 0 is passed on.
  config.eval_steps = run.eval_steps;
  config.save_steps = run.save_steps;
  return config;
}

// The optimiser, scheduler, seed, precision and device of a configuration whose shared checks
// (and, for trainLora, the LoRA checks) have passed: only the optimiser has rules of its own.
Result<void> complete_run_fields(train::TrainConfig& config, const JsRunFields& run) {
  VORNEK_TRY_ASSIGN(config.optim, validate_optim_config(run.optim));
  // A missing scheduler and an empty object come out alike: cosine with no warm-up steps.
  const JsSchedulerConfig scheduler = run.scheduler.value_or(JsSchedulerConfig{});
  config.scheduler.kind = scheduler.kind.value_or(train::SchedulerKind::Cosine);
  config.scheduler.warmup_steps = scheduler.warmup_steps.value_or(0);
  config.seed = run.seed.value_or(42);
  config.mixed_precision = run.mixed_precision.value_or(train::MixedPrecision::Bf16);
  config.device = run.device;
  return {};
}

// The methods' own numbers, checked as 64-bit floats before they are narrowed.
Result<float> positive_parameter(std::optional<double> value, double fallback,
                                 std::string_view text) {
  const double v = value.value_or(fallback);
  // The caller supplies the whole message, so the same check can name DpoConfig.beta or
  // SimpoConfig.beta.
  if (!finite_positive(v)) return std::unexpected(training_rule_failure(text));
  return static_cast<float>(v);
}

// Differs from positive_parameter in letting zero through.
Result<float> non_negative_parameter(std::optional<double> value, double fallback,
                                     std::string_view text) {
  const double v = value.value_or(fallback);
  if (!finite_non_negative(v)) return std::unexpected(training_rule_failure(text));
  return static_cast<float>(v);
}

// The core, then the LoRA configuration, into the trainer's one configuration.
Result<train::TrainConfig> validate_core_and_lora(const JsTrainCoreConfig& core,
                                                  const std::optional<JsLoraConfig>& lora) {
  VORNEK_TRY_VALUE(config, validate_train_core_config(core));
  // Replaces the default-made `lora` of the core. It runs after the whole core, optimiser
  // included, so a bad learningRate is reported ahead of a bad rank.
  VORNEK_TRY_ASSIGN(config->lora, validate_lora_config(lora));
  // `config` is a Result, so its content has to be moved out explicitly; returning *config would
  // copy it.
  return std::move(*config);
}

}  // namespace

// The flat form has the repo and output directory at its top level and reads no baseModelRevision,
// so the validated configuration never gets one from the caller.
Result<JsTrainConfig> read_train_config(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsTrainConfig");
  JsTrainConfig config;
  VORNEK_TRY_ASSIGN(config.base_model_repo, read.required<std::string>("baseModelRepo"));
  VORNEK_TRY_ASSIGN(config.output_dir, read.required<std::string>("outputDir"));
  VORNEK_TRY_ASSIGN(config.lora, read_lora_field(read));
  // Both helpers fill the same `run` record; with a bad optim and a bad maxSteps, the optim
  // failure is the one thrown.
  VORNEK_TRY_VALUE(nested, read_optim_and_scheduler(read, config.run));
  VORNEK_TRY_VALUE(counts, read_run_counts(read, config.run));
  return config;
}

// No `lora` field is read for full fine-tuning, unlike the other nested configurations.
Result<JsFullFineTuneConfig> read_full_finetune_config(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsFullFineTuneConfig");
  JsFullFineTuneConfig config;
  // `core` is required, and all of its own fields are converted before the next field of the outer
  // object is touched.
  VORNEK_TRY_ASSIGN(config.core, read_core_field(read));
  VORNEK_TRY_ASSIGN(config.gradient_checkpointing, read.optional<bool>("gradientCheckpointing"));
  return config;
}

Result<JsDpoConfig> read_dpo_config(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsDpoConfig");
  JsDpoConfig config;
  VORNEK_TRY_ASSIGN(config.core, read_core_field(read));
  VORNEK_TRY_ASSIGN(config.lora, read_lora_field(read));
  VORNEK_TRY_ASSIGN(config.beta, read.optional<double>("beta"));
  VORNEK_TRY_ASSIGN(config.label_smoothing, read.optional<double>("labelSmoothing"));
  // The reference repo and revision are independent optionals: reading one does not demand the
  // other.
  VORNEK_TRY_ASSIGN(config.reference_model_repo, read.optional<std::string>("referenceModelRepo"));
  VORNEK_TRY_ASSIGN(config.reference_model_revision,
                    read.optional<std::string>("referenceModelRevision"));
  return config;
}

Result<JsKtoConfig> read_kto_config(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsKtoConfig");
  JsKtoConfig config;
  VORNEK_TRY_ASSIGN(config.core, read_core_field(read));
  VORNEK_TRY_ASSIGN(config.lora, read_lora_field(read));
  VORNEK_TRY_ASSIGN(config.beta, read.optional<double>("beta"));
  // lambdaD and lambdaU are separate fields with no link between them; each gets its own default
  // and check in validate_kto_config.
  VORNEK_TRY_ASSIGN(config.lambda_d, read.optional<double>("lambdaD"));
  VORNEK_TRY_ASSIGN(config.lambda_u, read.optional<double>("lambdaU"));
  VORNEK_TRY_ASSIGN(config.reference_model_repo, read.optional<std::string>("referenceModelRepo"));
  VORNEK_TRY_ASSIGN(config.reference_model_revision,
                    read.optional<std::string>("referenceModelRevision"));
  return config;
}

Result<JsOrpoConfig> read_orpo_config(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsOrpoConfig");
  JsOrpoConfig config;
  VORNEK_TRY_ASSIGN(config.core, read_core_field(read));
  VORNEK_TRY_ASSIGN(config.lora, read_lora_field(read));
  // A missing lambda is not an error here; validate_orpo_config puts 0.1 in its place.
  VORNEK_TRY_ASSIGN(config.lambda, read.optional<double>("lambda"));
  return config;
}

Result<JsSimpoConfig> read_simpo_config(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsSimpoConfig");
  JsSimpoConfig config;
  VORNEK_TRY_ASSIGN(config.core, read_core_field(read));
  VORNEK_TRY_ASSIGN(config.lora, read_lora_field(read));
  // beta has the same field name as in DPO and KTO but another default, chosen in
  // validate_simpo_config.
  VORNEK_TRY_ASSIGN(config.beta, read.optional<double>("beta"));
  VORNEK_TRY_ASSIGN(config.gamma, read.optional<double>("gamma"));
  return config;
}

// Serves only an absent targetModules; a list from the caller replaces these names entirely and is
// not merged with them.
std::vector<std::string> default_target_modules() {
  return {"q_proj", "k_proj", "v_proj", "o_proj"};
}

// Gives the same result for no object and for an empty one: rank 16, alpha 32, dropout 0 and the
// default modules. The first broken rule ends the check, in the order rank, alpha, dropout,
// targets.
Result<train::LoraConfig> validate_lora_config(const std::optional<JsLoraConfig>& lora) {
  const JsLoraConfig given = lora.value_or(JsLoraConfig{});
  const std::uint32_t rank = given.rank.value_or(16);
  const double alpha = given.alpha.value_or(32.0);
  const double dropout = given.dropout.value_or(0.0);
  std::vector<std::string> targets = given.target_modules.value_or(default_target_modules());
  // The rank is unsigned, so zero is the only value left to refuse.
  if (rank == 0) return std::unexpected(training_rule_failure("LoraConfig.rank must be > 0"));
  if (!finite_positive(alpha))
    return std::unexpected(training_rule_failure("LoraConfig.alpha must be > 0"));
  if (!in_unit_interval(dropout))
    return std::unexpected(training_rule_failure("LoraConfig.dropout must be in [0.0, 1.0)"));
  // Reached by an explicit empty array, which value_or does not replace with the defaults.
  if (targets.empty())
    return std::unexpected(training_rule_failure("LoraConfig.targetModules must be non-empty"));
  return train::LoraConfig{rank, static_cast<float>(alpha), static_cast<float>(dropout),
                           std::move(targets)};
}

Result<train::OptimConfig> validate_optim_config(const std::optional<JsOptimConfig>& optim) {
  const JsOptimConfig given = optim.value_or(JsOptimConfig{});
  // Filled in before it is checked; on a failure this local is dropped, so callers never see a
  // half-valid configuration.
  train::OptimConfig config;
  config.learning_rate = given.learning_rate.value_or(0.0002);
  config.beta1 = given.beta1.value_or(0.9);
  config.beta2 = given.beta2.value_or(0.999);
  config.epsilon = given.epsilon.value_or(1e-8);
  config.weight_decay = given.weight_decay.value_or(0.0);
  // Held as a double until its check has passed, and only then narrowed into the configuration.
  const double clip = given.gradient_clip.value_or(1.0);
  if (!finite_positive(config.learning_rate))
    return std::unexpected(training_rule_failure("OptimConfig.learningRate must be > 0"));
  // One message covers both betas, so it does not say which of them was out of range.
  if (!in_unit_interval(config.beta1) || !in_unit_interval(config.beta2))
    return std::unexpected(
        training_rule_failure("OptimConfig.beta1 / beta2 must be in [0.0, 1.0)"));
  if (!finite_positive(config.epsilon))
    return std::unexpected(training_rule_failure("OptimConfig.epsilon must be > 0"));
  // Zero has to pass here, since it is the default.
  if (!finite_non_negative(config.weight_decay))
    return std::unexpected(training_rule_failure("OptimConfig.weightDecay must be >= 0"));
  if (!finite_positive(clip))
    return std::unexpected(
        training_rule_failure("OptimConfig.gradientClip, when set, must be > 0"));
  // JavaScript cannot switch clipping off: an absent value clips at 1.0.
  config.gradient_clip = static_cast<float>(clip);
  return config;
}

Result<train::TrainConfig> validate_train_core_config(const JsTrainCoreConfig& core) {
  VORNEK_TRY_VALUE(
      config, validate_run_fields(core.base_model_repo, core.output_dir, core.run, kCoreDefaults));
  // Runs after the shared checks, so a blank repo or a zero count is reported before any optimiser
  // rule.
  VORNEK_TRY_VALUE(completed, complete_run_fields(*config, core.run));
  // Set only on this nested path, and copied as given, absent included.
  config->base_model_revision = core.base_model_revision;
  return std::move(*config);
}

// Checks LoRA between the shared fields and the optimiser, unlike the nested methods. With rank 0
// and learningRate 0, trainLora reports the rank, whereas trainDpo reports the learning rate.
Result<train::TrainConfig> validate_train_config(const JsTrainConfig& config) {
  VORNEK_TRY_VALUE(validated, validate_run_fields(config.base_model_repo, config.output_dir,
                                                  config.run, kLoraRunDefaults));
  VORNEK_TRY_ASSIGN(validated->lora, validate_lora_config(config.lora));
  VORNEK_TRY_VALUE(completed, complete_run_fields(*validated, config.run));
  return std::move(*validated);
}

Result<train::FullFineTuneConfig> validate_full_finetune_config(
    const JsFullFineTuneConfig& config) {
  // The core's `lora` is left default-made here, since this configuration has none to validate.
  VORNEK_TRY_VALUE(core, validate_train_core_config(config.core));
  // Whether the trainer can honour it is the trainer's to say, when the run builds it.
  return train::FullFineTuneConfig{std::move(*core), config.gradient_checkpointing.value_or(false)};
}

Result<train::DpoConfig> validate_dpo_config(const JsDpoConfig& config) {
  train::DpoConfig dpo;
  // The method's own numbers are checked ahead of the core: with beta 0 and a blank repo, the
  // message is about DpoConfig.beta.
  VORNEK_TRY_ASSIGN(dpo.beta, positive_parameter(config.beta, 0.1, "DpoConfig.beta must be > 0"));
  const double smoothing = config.label_smoothing.value_or(0.0);
  // Written as a negated range so that NaN, which fails every comparison, is refused too. Both
  // ends are allowed, so 0.5 passes and 0.51 does not.
  if (!(smoothing >= 0.0 && smoothing <= 0.5))
    return std::unexpected(training_rule_failure("DpoConfig.labelSmoothing must be in [0.0, 0.5]"));
  dpo.label_smoothing = static_cast<float>(smoothing);
  VORNEK_TRY_ASSIGN(dpo.core, validate_core_and_lora(config.core, config.lora));
  // Copied without a rule: absent stays absent, and a blank text is not refused here.
  dpo.reference_model_repo = config.reference_model_repo;
  dpo.reference_model_revision = config.reference_model_revision;
  return dpo;
}

Result<train::KtoConfig> validate_kto_config(const JsKtoConfig& config) {
  train::KtoConfig kto;
  VORNEK_TRY_ASSIGN(kto.beta, positive_parameter(config.beta, 0.1, "KtoConfig.beta must be > 0"));
  // Zero is accepted for either lambda, while beta above must be greater than zero.
  VORNEK_TRY_ASSIGN(kto.lambda_d,
                    non_negative_parameter(config.lambda_d, 1.0, "KtoConfig.lambdaD must be >= 0"));
  VORNEK_TRY_ASSIGN(kto.lambda_u,
                    non_negative_parameter(config.lambda_u, 1.0, "KtoConfig.lambdaU must be >= 0"));
  VORNEK_TRY_ASSIGN(kto.core, validate_core_and_lora(config.core, config.lora));
  kto.reference_model_repo = config.reference_model_repo;
  kto.reference_model_revision = config.reference_model_revision;
  return kto;
}

Result<train::OrpoConfig> validate_orpo_config(const JsOrpoConfig& config) {
  train::OrpoConfig orpo;
  // An explicit 0 is kept as 0; only an absent lambda becomes 0.1.
  VORNEK_TRY_ASSIGN(orpo.lambda,
                    non_negative_parameter(config.lambda, 0.1, "OrpoConfig.lambda must be >= 0"));
  VORNEK_TRY_ASSIGN(orpo.core, validate_core_and_lora(config.core, config.lora));
  return orpo;
}

Result<train::SimpoConfig> validate_simpo_config(const JsSimpoConfig& config) {
  train::SimpoConfig simpo;
  // Defaults to 2.0, where DPO and KTO use 0.1, so the defaults cannot be merged into one
  // constant.
  VORNEK_TRY_ASSIGN(simpo.beta,
                    positive_parameter(config.beta, 2.0, "SimpoConfig.beta must be > 0"));
  VORNEK_TRY_ASSIGN(simpo.gamma,
                    non_negative_parameter(config.gamma, 1.0, "SimpoConfig.gamma must be >= 0"));
  // As in the other preference methods, the core comes last, so beta and gamma errors win over
  // those of the core and LoRA.
  VORNEK_TRY_ASSIGN(simpo.core, validate_core_and_lora(config.core, config.lora));
  return simpo;
}

Result<manager::TrainingDevice> training_device_of(const train::TrainConfig& config) {
  auto device = manager::parse_training_device(config.device.value_or("cpu"));
  // Only the parser's message is kept; the error is rebuilt so that it carries the same status as
  // the rule failures.
  if (!device) return std::unexpected(training_rule_failure(device.error().message()));
  return *device;
}

void register_scheduler_kind_export() {
  napi::register_module_export(std::nullopt, "JsSchedulerKind", [](napi_env env) {
    // Each second text must match one in the StringEnum variants of the header, because a script
    // passes the exported value back as `kind` and the reader looks it up there.
    static constexpr napi::EnumerationEntry kKinds[] = {
        {"Constant", "constant"}, {"Linear", "linear"}, {"Cosine", "cosine"}};
    return napi::enumeration_object(env, kKinds);
  });
}

void register_mixed_precision_export() {
  napi::register_module_export(std::nullopt, "JsMixedPrecision", [](napi_env env) {
    // "none" is a choice of its own and not the same as leaving mixedPrecision out, which gives
    // Bf16 in complete_run_fields. The texts must agree with the header's variants here too.
    static constexpr napi::EnumerationEntry kPrecisions[] = {{"None", "none"}, {"Bf16", "bf16"}};
    return napi::enumeration_object(env, kPrecisions);
  });
}

}  // namespace vornek::node::manager_area
