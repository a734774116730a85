#pragma once
// The preference methods' model loading: the policy (the base model with its LoRA layers,
// base-model loading) and, for DPO and KTO, the frozen reference model beside it.

#include <cstdint>
#include <expected>

#include "model_cache/hub_repo.hpp"
#include "runtime/asio_fwd.hpp"
#include "train/fwd.hpp"
#include "train/train_error.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train {

enum class PreferenceMethod : std::uint8_t { Dpo, Kto, Orpo, Simpo };

//! Trainer::load_models_dpo (kto, orpo, simpo) with the repositories of `open_repo` and the
//! training library `api` (the product's: the Hub client's, and the library beside the addon).
//! A trainer that is not one of `method` is refused before anything is fetched.
runtime::Awaitable<std::expected<void, TrainError>> load_preference_models_from(
    Trainer& trainer, PreferenceMethod method, model_cache::HubRepoOpener open_repo,
    TrainTorchApi* api);

}  // namespace vornek::train
