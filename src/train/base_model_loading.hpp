#pragma once
// Base-model loading: the base repository's config.json, tokenizer.json and safetensors shards
// fetched from the Hub, the architecture chosen from config.json, and the trainable model built
// over the memory-mapped shards with LoRA factors in the trainer's variable store.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/candle/engine_builders.hpp"
#include "runtime/asio_fwd.hpp"
#include "train/fwd.hpp"
#include "train/train_config.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train {

//! "model-<digits>-of-<digits>.safetensors"; the numbers are not compared.
bool is_shard_file_name(std::string_view name);

//! The weight files of a listing, in ascending byte order: "model.safetensors" and the shard
//! names, never an adapter's.
std::vector<std::string> safetensors_shard_names(const std::vector<std::string>& listing);

//! The local paths of the repository's weight files, fetched one after another in that order.
//! Failures (ModelLoad): "HF repo info failed: …", "no safetensors shards found in base model
//! repo", "safetensors download failed ({name}): …".
runtime::Awaitable<std::expected<std::vector<std::string>, TrainError>> discover_safetensors_shards(
    llm::candle::HubRepo& repo);

//! What a build reads of a completed configuration.
ModelShape model_shape_of(const ArchConfig& config);

//! Reads the configuration of `model_type` from `config_bytes` (its failures as ModelLoad) and
//! builds that architecture in Lora mode over `base`, with the factors in `lora_vars`; a
//! builder's failure is the Tensor kind.
std::expected<std::unique_ptr<TrainableModel>, TrainError> build_lora_model(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_bytes,
    const BaseWeightFetch& base, tensor::TorchVarStore& lora_vars, const LoraConfig& lora,
    TrainDtype dtype);

//! The element type of the weights under `precision`: bf16 for Bf16, f32 otherwise.
TrainDtype train_dtype_of(MixedPrecision precision);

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
    llm::candle::HubRepoOpener open_repo, std::string repo_id, std::string revision,
    const LoadRole& role);

//! Maps the fetched weight files ("{file}safetensors mmap failed: …", ModelLoad) and builds
//! the model over them with build_lora_model. Blocks: the caller runs it on the pool.
std::expected<std::unique_ptr<TrainableModel>, TrainError> build_over_shards(
    TrainTorchApi& api, const FetchedModel& files, tensor::TorchVarStore& lora_vars,
    const LoraConfig& lora, TrainDtype dtype, const LoadRole& role);

//! Trainer::load_base_model with the repositories of `open_repo` and the training library
//! `api` (the product's: the Hub client's, and the library beside the addon).
runtime::Awaitable<std::expected<void, TrainError>> load_base_model_from(
    Trainer& trainer, llm::candle::HubRepoOpener open_repo, TrainTorchApi* api);

}  // namespace vornek::train
