#pragma once
// Base-model loading: the base repository's config.json, tokenizer.json and safetensors shards
// fetched from the Hub, the architecture chosen from config.json, and the trainable model built
// over the memory-mapped shards with LoRA factors in the trainer's variable store.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llama_config.hpp"
#include "model_cache/hub_repo.hpp"
#include "model_cache/repo_weight_files.hpp"
#include "runtime/asio_fwd.hpp"
#include "train/fwd.hpp"
#include "train/train_config.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train {

//! "model-<digits>-of-<digits>.safetensors"; the numbers are not compared. The inference
//! engine's rule: a base model trains from the same files it would be served from.
using model_cache::is_shard_file_name;

//! The weight files of a listing, in ascending byte order: "model.safetensors" and the shard
//! names, never an adapter's (the safetensors class of `model_cache::classify_weight_files`).
std::vector<std::string> safetensors_shard_names(const std::vector<std::string>& listing);

//! The local paths of the repository's weight files, fetched one after another in that order.
//! Failures (ModelLoad): "HF repo info failed: …", "no safetensors shards found in base model
//! repo", "safetensors download failed ({name}): …".
runtime::Awaitable<std::expected<std::vector<std::string>, TrainError>> discover_safetensors_shards(
    model_cache::HubRepo& repo);

//! What a build reads of a completed configuration.
ModelShape model_shape_of(const llm::ModelArchConfig& config);

//! Reads the configuration of `model_type` from `config_bytes` (its failures as ModelLoad) and
//! builds that architecture in Lora mode over `base`, with the factors in `lora_vars`; a
//! builder's failure is the Tensor kind.
std::expected<std::unique_ptr<TrainableModel>, TrainError> build_lora_model(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_bytes,
    const BaseWeightFetch& base, tensor::TorchVarStore& lora_vars, const LoraConfig& lora,
    TrainDtype dtype);

//! As build_lora_model, in FullFineTune mode: every weight becomes a variable of `varmap` under
//! its Hugging Face name, and no LoRA factor is made.
std::expected<std::unique_ptr<TrainableModel>, TrainError> build_full_finetune_model(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_bytes,
    const BaseWeightFetch& base, tensor::TorchVarStore& varmap, TrainDtype dtype);

//! The training element type of a run: bf16 under `Bf16` mixed precision, f32 otherwise.
TrainDtype training_dtype(const TrainConfig& config);

//! Which model a load fetches, as its failure texts tell: the base model (whose tokenizer.json
//! is fetched too) or the reference model of the preference methods.
struct LoadRole {
  //! Begins the text of a Hub client that cannot be made.
  std::string_view api_init;
  //! Goes before "config.json" and "safetensors" in the other texts: "" or "reference ".
  std::string_view file;
  bool tokenizer = false;
};
inline constexpr LoadRole k_base_model_role{"HF API init failed: ", "", true};
inline constexpr LoadRole k_reference_model_role{"HF API init (reference) failed: ", "reference ",
                                                 false};

//! A model's files as a load fetched them: config.json's text, the local paths of the weight
//! files and the configuration's `model_type` ("" when it has none).
struct FetchedModel {
  std::string config_text;
  std::vector<std::string> shards;
  std::string model_type;
};

//! Opens `repo_id` at `revision`, fetches config.json (and tokenizer.json for the base model),
//! reads config.json, fetches the weight files (discover_safetensors_shards) and probes the
//! architecture. Failures (ModelLoad) with the role's texts: "{api_init}{error}",
//! "{file}config.json download failed: …", "tokenizer.json download failed: …",
//! "read {file}config.json at {path}: {error}", "{file}config.json arch probe failed: …".
runtime::Awaitable<std::expected<FetchedModel, TrainError>> fetch_model_files(
    model_cache::HubRepoOpener open_repo, std::string repo_id, std::string revision,
    const LoadRole& role);

//! How a loader builds its model over the mapped shards, from the probed `model_type` and
//! config.json's text.
using BaseModelBuilder = std::function<std::expected<std::unique_ptr<TrainableModel>, TrainError>(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_text,
    const BaseWeightFetch& base)>;

//! Maps the fetched weight files ("{file}safetensors mmap failed: …", ModelLoad) and runs
//! `build` over them. Blocks: the caller runs it on the pool.
std::expected<std::unique_ptr<TrainableModel>, TrainError> build_over_shards(
    TrainTorchApi& api, const FetchedModel& files, const LoadRole& role,
    const BaseModelBuilder& build);

//! The base model of `config.base_model_repo` at `config.base_model_revision` ("main" when
//! none): its files fetched (fetch_model_files, the base model's texts), the training library
//! opened (`api`, or the one beside the addon when null) and `build` run over the mapped shards
//! on the blocking pool.
runtime::Awaitable<std::expected<std::unique_ptr<TrainableModel>, TrainError>> fetch_base_model(
    const TrainConfig& config, model_cache::HubRepoOpener open_repo, TrainTorchApi* api,
    BaseModelBuilder build);

//! Trainer::load_base_model with the repositories of `open_repo` and the training library
//! `api` (the product's: the Hub client's, and the library beside the addon).
runtime::Awaitable<std::expected<void, TrainError>> load_base_model_from(
    Trainer& trainer, model_cache::HubRepoOpener open_repo, TrainTorchApi* api);

}  // namespace vornek::train
