#pragma once
// LoRA adapters in the PEFT layout for the safetensors engine: "adapter_config.json" with the
// rank and alpha, "adapter_model.safetensors" with one pair of low-rank factors per adapted
// layer. Reading pairs the factors by module and fixes each pair's scaling; the merge plan
// names, for every base weight, the deltas to add to it, and refuses a delta whose shape is not
// its base weight's before any weight is fetched (an addition would broadcast it silently).
// The factors' numbers are read and multiplied by the tensor engine; this layer needs only the
// file headers.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/torch_engine/candle_error.hpp"

namespace vornek::llm::torch_engine {

//! One requested adapter.
struct LoraAdapterSpec {
  std::string name;  //!< for diagnostics
  std::string path;  //!< the adapter directory
  float scale = 1.0f;
};

struct LoraAdapterConfig {
  std::uint64_t r = 0;
  float lora_alpha = 0;
  std::vector<std::string> target_modules;  //!< read, not used: the file's keys decide
  std::optional<std::string> base_model_name_or_path = {};
};

//! One tensor as a safetensors header describes it.
struct TensorEntry {
  std::string name;
  std::string dtype;  //!< as the header writes it: "F32", "BF16", …
  std::vector<std::uint64_t> shape;
  bool operator==(const TensorEntry&) const = default;
};

//! The tensors of a safetensors file, or the reader's failure text.
using TensorHeaderReader =
    std::function<std::expected<std::vector<TensorEntry>, std::string>(const std::string& path)>;

//! The factors of one adapted layer: a is rank × inputs, b outputs × rank.
struct LoraPair {
  TensorEntry a;
  TensorEntry b;
  float scaling = 0;  //!< lora_alpha / r × the spec's scale, in 32-bit float
};

struct LoadedLoraAdapter {
  std::string name;
  std::string path;                        //!< the adapter directory
  std::map<std::string, LoraPair> deltas;  //!< by module name
  float scale = 1.0f;
};

//! Reads "adapter_config.json" of `dir`. Failures: InvalidOptions naming the file's path.
std::expected<LoraAdapterConfig, CandleLlmError> read_lora_adapter_config(const std::string& dir);

//! Reads the adapter directory: its configuration, then the factors' keys from the header of
//! "adapter_model.safetensors" through `read_tensors`, paired by module.
std::expected<LoadedLoraAdapter, CandleLlmError> load_peft_adapter(
    const std::string& dir, std::string name, float scale, const TensorHeaderReader& read_tensors);

//! The base weight a module's delta belongs to: "model." + module + ".weight", unless the module
//! already starts with "model.", "lm_head" or "embed_tokens".
std::string base_weight_name(std::string_view module);

//! One delta to add to a base weight.
struct LoraMergeTerm {
  std::string adapter;  //!< the adapter's name
  std::string module;
  LoraPair pair;
};

//! The deltas by base weight name, in adapter order.
using LoraMergePlan = std::map<std::string, std::vector<LoraMergeTerm>>;

//! The shape of a base weight, none when the base weights hold no such name.
using BaseShapeLookup =
    std::function<std::optional<std::vector<std::uint64_t>>(const std::string& name)>;

//! Pairs every delta with its base weight. A module whose base weight is absent is skipped with
//! a DEBUG event; factors that do not multiply, and a product whose shape differs from its base
//! weight's, fail with ModelLoad "LoRA merging backend init failed: …".
std::expected<LoraMergePlan, CandleLlmError> plan_lora_merge(
    const std::vector<LoadedLoraAdapter>& adapters, const BaseShapeLookup& base_shape);

}  // namespace vornek::llm::torch_engine
