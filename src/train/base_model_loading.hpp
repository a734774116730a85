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
#include "llm/candle/weight_files.hpp"
#include "runtime/asio_fwd.hpp"
#include "train/fwd.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train {

//! "model-<digits>-of-<digits>.safetensors"; the numbers are not compared. The inference
//! engine's rule: a base model trains from the same files it would be served from.
using llm::candle::is_shard_file_name;

//! The weight files of a listing, in ascending byte order: "model.safetensors" and the shard
//! names, never an adapter's (the safetensors class of `llm::candle::classify_weight_files`).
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

//! Trainer::load_base_model with the repositories of `open_repo` and the training library
//! `api` (the product's: the Hub client's, and the library beside the addon).
runtime::Awaitable<std::expected<void, TrainError>> load_base_model_from(
    Trainer& trainer, llm::candle::HubRepoOpener open_repo, TrainTorchApi* api);

}  // namespace vornek::train
