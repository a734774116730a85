// The preference methods' loaders: the policy through base-model loading, then DPO's and KTO's
// reference model through the same steps, with its own texts, revision and store.

#include "train/preference_loading.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "runtime/blocking.hpp"
#include "train/base_model_loading.hpp"
#include "train/preference_step_api.hpp"
#include "train/trainer.hpp"

// As in base_model_loading.cpp: g++ 12 pairs Asio's frame allocator with the wrong delete in
// its warning only; they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::train {

namespace {

std::optional<TrainError> refusal(const Trainer& trainer, PreferenceMethod method) {
  const auto refuse = [](const char* text) { return TrainError::invalid_config(text); };
  switch (method) {
    case PreferenceMethod::Dpo:
      if (!trainer.dpo) {
        return refuse(
            "Trainer::load_models_dpo requires a DPO trainer — call Trainer::new_dpo instead of "
            "Trainer::new");
      }
      break;
    case PreferenceMethod::Kto:
      if (!trainer.kto) {
        return refuse(
            "Trainer::load_models_kto requires a KTO trainer — call Trainer::new_kto instead of "
            "Trainer::new");
      }
      break;
    case PreferenceMethod::Orpo:
      if (!trainer.orpo) {
        return refuse(
            "Trainer::load_models_orpo requires an ORPO trainer — call Trainer::new_orpo instead "
            "of Trainer::new");
      }
      break;
    case PreferenceMethod::Simpo:
      if (!trainer.simpo) {
        return refuse(
            "Trainer::load_models_simpo requires a SimPO trainer — call Trainer::new_simpo "
            "instead of Trainer::new");
      }
      break;
  }
  return std::nullopt;
}

// Where DPO's or KTO's reference model comes from; none for ORPO and SimPO.
struct ReferenceSource {
  std::string repo;
  std::string revision;
};

// Without a repository of its own the reference is the policy's starting point: the base
// repository, at the base model's revision unless a reference revision is given.
template <class Settings>
ReferenceSource source_of(const Settings& settings, const TrainConfig& config) {
  if (settings.reference_model_repo) {
    return {*settings.reference_model_repo, settings.reference_model_revision.value_or("main")};
  }
  return {config.base_model_repo, settings.reference_model_revision.value_or(
                                      config.base_model_revision.value_or("main"))};
}

std::optional<ReferenceSource> reference_source(const Trainer& trainer, PreferenceMethod method) {
  if (method == PreferenceMethod::Dpo) return source_of(*trainer.dpo, trainer.config);
  if (method == PreferenceMethod::Kto) return source_of(*trainer.kto, trainer.config);
  return std::nullopt;
}

// The base weights of the reference repository, in the policy's element type, without adapters
// (no target modules) and over a store of its own, so that the trainer's store and optimizer
// never see it.
runtime::Awaitable<std::expected<std::shared_ptr<FrozenModel>, TrainError>> load_reference_model(
    const Trainer& trainer, ReferenceSource source, model_cache::HubRepoOpener open_repo,
    TrainTorchApi& api) {
  auto fetching = fetch_model_files(std::move(open_repo), std::move(source.repo),
                                    std::move(source.revision), k_reference_model_role);
  auto files = co_await std::move(fetching);
  if (!files) co_return std::unexpected(std::move(files.error()));
  LoraConfig lora = trainer.config.lora;
  lora.target_modules.clear();
  const TrainDtype dtype = training_dtype(trainer.config);
  auto building = runtime::run_blocking([&] {
    const std::shared_ptr<VarMap> store = api.new_var_map();
    return build_over_shards(api, *files, k_reference_model_role,
                             [&](TrainTorchApi& library, std::string_view model_type,
                                 std::string_view config_text, const BaseWeightFetch& base) {
                               return build_lora_model(library, model_type, config_text, base,
                                                       *store, lora, dtype);
                             });
  });
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return api.preference_step().freeze(std::move(*built));
}

}  // namespace

runtime::Awaitable<std::expected<void, TrainError>> load_preference_models_from(
    Trainer& trainer, PreferenceMethod method, model_cache::HubRepoOpener open_repo,
    TrainTorchApi* api) {
  if (auto refused = refusal(trainer, method)) co_return std::unexpected(std::move(*refused));
  std::optional<ReferenceSource> source = reference_source(trainer, method);
  auto policy = load_base_model_from(trainer, open_repo, api);
  auto loaded = co_await std::move(policy);
  if (!loaded || !source) co_return loaded;
  // From here on a failure leaves the new policy without a reference: never beside the
  // reference of an earlier load.
  trainer.reference_model.reset();
  if (api == nullptr) {
    auto opened = train_torch_api();
    if (!opened) co_return std::unexpected(TrainError::tensor(std::move(opened.error())));
    api = *opened;
  }
  auto reference = load_reference_model(trainer, std::move(*source), std::move(open_repo), *api);
  auto frozen = co_await std::move(reference);
  if (!frozen) co_return std::unexpected(std::move(frozen.error()));
  trainer.reference_model = std::move(*frozen);
  co_return std::expected<void, TrainError>{};
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::load_models_dpo() {
  auto loading = load_preference_models_from(*this, PreferenceMethod::Dpo,
                                             model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(loading);
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::load_models_kto() {
  auto loading = load_preference_models_from(*this, PreferenceMethod::Kto,
                                             model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(loading);
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::load_models_orpo() {
  auto loading = load_preference_models_from(*this, PreferenceMethod::Orpo,
                                             model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(loading);
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::load_models_simpo() {
  auto loading = load_preference_models_from(*this, PreferenceMethod::Simpo,
                                             model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(loading);
}

}  // namespace vornek::train
