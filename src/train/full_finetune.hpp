#pragma once
// Full fine-tuning: the trainer's operations with the repositories and the training library
// handed in (the product's are the Hub client's and the library beside the addon; tests pass a
// fake Hub and the library of their build). Trainer::new_full_finetune, load_models_…,
// step_… and run_full_finetune (trainer.hpp) are these over the product's.

#include <expected>

#include "model_cache/hub_repo.hpp"
#include "runtime/asio_fwd.hpp"
#include "train/fwd.hpp"
#include "train/train_error.hpp"

namespace vornek::train {

class TrainTorchApi;

//! Trainer::load_models_full_finetune over `open_repo` and `api` (null: the library beside the
//! addon). A trainer that is not a full-FT one is refused before any request.
runtime::Awaitable<std::expected<void, TrainError>> load_models_full_finetune_from(
    Trainer& trainer, model_cache::HubRepoOpener open_repo, TrainTorchApi* api);

//! Trainer::step_full_finetune over `api`.
std::expected<float, TrainError> step_full_finetune_with(Trainer& trainer, SftStepApi& api,
                                                         const SftBatch& batch);

//! Trainer::run_full_finetune over `open_repo` and `api` (null: the library beside the addon).
runtime::Awaitable<std::expected<void, TrainError>> run_full_finetune_from(
    Trainer& trainer, const TrainingDataset<SftBatch>& dataset,
    model_cache::HubRepoOpener open_repo, TrainTorchApi* api);

}  // namespace vornek::train
