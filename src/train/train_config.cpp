// The configuration's record tables: the text names of its enumerations and the member order
// of the configuration in checkpoint files.

#include "train/train_config.hpp"

#include "codec/record.hpp"

namespace vornek::train {

// These strings end up in checkpoint files, so renaming one changes the file format even if the
// enumerator stays the same. The first entry also serves as enum_name's fallback.
constexpr auto codec_enum(std::type_identity<SchedulerKind>) {
  return codec::enumeration<SchedulerKind>("SchedulerKind", {{"Constant", SchedulerKind::Constant},
                                                             {"Linear", SchedulerKind::Linear},
                                                             {"Cosine", SchedulerKind::Cosine}});
}

constexpr auto codec_enum(std::type_identity<MixedPrecision>) {
  return codec::enumeration<MixedPrecision>(
      "MixedPrecision", {{"None", MixedPrecision::None}, {"Bf16", MixedPrecision::Bf16}});
}

// Each text key is bound to a member pointer, so renaming a struct member need not change the key
// that is written.
constexpr auto codec_record(std::type_identity<LoraConfig>) {
  using namespace codec::fields;
  using C = LoraConfig;
  return record("LoraConfig", field("rank", &C::rank), field("alpha", &C::alpha),
                field("dropout", &C::dropout), field("target_modules", &C::target_modules));
}

constexpr auto codec_record(std::type_identity<OptimConfig>) {
  using namespace codec::fields;
  using C = OptimConfig;
  // gradient_clip is the one std::optional member here and therefore uses optional instead of
  // field.
  return record("OptimConfig", field("learning_rate", &C::learning_rate), field("beta1", &C::beta1),
                field("beta2", &C::beta2), field("epsilon", &C::epsilon),
                field("weight_decay", &C::weight_decay),
                optional("gradient_clip", &C::gradient_clip));
}

constexpr auto codec_record(std::type_identity<SchedulerConfig>) {
  using namespace codec::fields;
  using C = SchedulerConfig;
  return record("SchedulerConfig", field("kind", &C::kind),
                field("warmup_steps", &C::warmup_steps));
}

// A member added to TrainConfig stays out of the written layout until it is listed here, as
// base_model_revision does. Reordering the entries reorders the written members. The nested
// configurations and mixed_precision have tables of their own above.
constexpr auto codec_record(std::type_identity<TrainConfig>) {
  using namespace codec::fields;
  using C = TrainConfig;
  return record("TrainConfig", field("base_model_repo", &C::base_model_repo),
                field("output_dir", &C::output_dir), field("lora", &C::lora),
                field("optim", &C::optim), field("scheduler", &C::scheduler),
                field("max_steps", &C::max_steps), field("batch_size", &C::batch_size),
                field("gradient_accumulation_steps", &C::gradient_accumulation_steps),
                field("max_seq_len", &C::max_seq_len), optional("eval_steps", &C::eval_steps),
                optional("save_steps", &C::save_steps), field("seed", &C::seed),
                field("mixed_precision", &C::mixed_precision), optional("device", &C::device));
}

namespace {

template <class E>
const char* enum_name(E value) noexcept {
  // A linear search through the same table that the record layout uses, so the names given to
  // callers and those written to files cannot drift apart.
  for (const auto& [name, variant] : codec_enum(std::type_identity<E>{}).variants) {
    // The names are literals, so each view ends in a NUL.
    if (variant == value) return name.data();
  }
  // A value outside the table, such as 7 cast to SchedulerKind, gets the first name, "Constant",
  // so the result is never null.
  return codec_enum(std::type_identity<E>{}).variants[0].first.data();
}

}  // namespace

// The pointer refers to a string literal: it stays valid for the whole program and must not be
// freed.
const char* scheduler_kind_name(SchedulerKind kind) noexcept {
  return enum_name(kind);
}

const char* mixed_precision_name(MixedPrecision precision) noexcept {
  return enum_name(precision);
}

// Callers need just the header's forward declaration of JsonText; the tables and the codec's
// record header stay in this source file.
void write_train_config(codec::JsonText& json, const TrainConfig& config) {
  codec::write_layout(json, config);
}

}  // namespace vornek::train
