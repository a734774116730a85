#pragma once
// The preference steps over a given training library: what Trainer::step_dpo, step_kto,
// step_orpo and step_simpo run with the library beside the addon. Each refuses, in order, a
// trainer without a policy, (DPO, KTO) one without a reference model and one of another
// method (InvalidConfig); then sets the learning rate of the current step, checks the batch's
// shapes (a Tensor error) and ends with the update of every step (run_step_update).

#include <expected>

#include "train/fwd.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

//! `update` clips the gradients at the end of an accumulation group.
std::expected<float, TrainError> run_dpo_step(Trainer& trainer, PreferenceStepApi& api,
                                              SftStepApi& update, const PreferenceBatch& batch);
std::expected<float, TrainError> run_kto_step(Trainer& trainer, PreferenceStepApi& api,
                                              SftStepApi& update, const RatedBatch& batch);
std::expected<float, TrainError> run_orpo_step(Trainer& trainer, PreferenceStepApi& api,
                                               SftStepApi& update, const PreferenceBatch& batch);
std::expected<float, TrainError> run_simpo_step(Trainer& trainer, PreferenceStepApi& api,
                                                SftStepApi& update, const PreferenceBatch& batch);

}  // namespace vornek::train
