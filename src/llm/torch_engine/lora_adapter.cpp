// PEFT adapter reading and the merge plan. The configuration is one record-codec table.

#include "llm/torch_engine/lora_adapter.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "codec/record.hpp"
#include "common/blocking_file.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::torch_engine {

// The parameter is only a tag. Its template argument lets argument-dependent lookup reach this
// function, which would not work from inside the unnamed namespace below.
constexpr auto codec_record(std::type_identity<LoraAdapterConfig>) {
  using namespace codec::fields;
  using C = LoraAdapterConfig;
  return record("LoraAdapterConfig", field("r", &C::r), field("lora_alpha", &C::lora_alpha),
                field("target_modules", &C::target_modules),
                optional("base_model_name_or_path", &C::base_model_name_or_path));
}

namespace {

constexpr std::string_view kPeftPrefix = "base_model.model.";
constexpr std::string_view kAWeight = ".lora_A.weight";
constexpr std::string_view kBWeight = ".lora_B.weight";

// substr() clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool key_starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: for a shorter text the subtraction would wrap and substr() would
// throw.
bool key_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string dir_file(const std::string& dir, std::string_view file) {
  return (std::filesystem::path(dir) / file).string();
}

// A name between double quotes, escaped as in a string literal.
std::string module_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `["a", "b"]`, each name quoted.
std::string quoted_list(const std::map<std::string, TensorEntry>& modules) {
  // The map iterates in key order, so the message does not depend on the order of tensors in the
  // adapter file.
  std::string out = "[";
  bool first = true;
  for (const auto& [module, entry] : modules) {
    if (!first) out += ", ";
    out += module_quoted(module);
    first = false;
  }
  return out + "]";
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

CandleLlmError merge_failure(std::string text) {
  return CandleLlmError::model_load("LoRA merging backend init failed: " + std::move(text));
}

}  // namespace

std::expected<LoraAdapterConfig, CandleLlmError> read_lora_adapter_config(const std::string& dir) {
  const std::string path = dir_file(dir, "adapter_config.json");
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    return std::unexpected(CandleLlmError::invalid_options("adapter_config.json read failed at " +
                                                           path + ": " + bytes.error().numbered()));
  }
  // The codec reads through a view of the file's bytes, so `bytes` has to stay alive for the whole
  // call.
  auto config = codec::from_text<LoraAdapterConfig>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!config) {
    return std::unexpected(CandleLlmError::invalid_options("adapter_config.json parse failed at " +
                                                           path + ": " + config.error().message()));
  }
  return std::move(*config);
}

std::expected<LoadedLoraAdapter, CandleLlmError> load_peft_adapter(
    const std::string& dir, std::string name, float scale, const TensorHeaderReader& read_tensors) {
  auto config = read_lora_adapter_config(dir);
  if (!config) return std::unexpected(std::move(config.error()));
  // The rank divides lora_alpha further down, and a zero there would give an infinite or NaN
  // scaling. It is refused before the weights are opened.
  if (config->r == 0) {
    return std::unexpected(CandleLlmError::invalid_options("adapter_config.json: r must be > 0"));
  }
  const std::string path = dir_file(dir, "adapter_model.safetensors");
  std::error_code status;
  // The overload with an error code does not throw; a status query that fails returns false and is
  // reported as not found.
  if (!std::filesystem::exists(path, status)) {
    return std::unexpected(
        CandleLlmError::invalid_options("adapter_model.safetensors not found at " + path));
  }
  auto tensors = read_tensors(path);
  if (!tensors) {
    return std::unexpected(
        CandleLlmError::model_load("safetensors load failed at " + path + ": " + tensors.error()));
  }
  // The two factors of a module may come in any order, so they are collected by module name first
  // and paired once all tensors have been seen.
  std::map<std::string, TensorEntry> a_factors;
  std::map<std::string, TensorEntry> b_factors;
  for (TensorEntry& tensor : *tensors) {
    std::string_view key = tensor.name;
    // The prefix is optional. "base_model.model.model.layers.0.q_proj.lora_A.weight" gives the
    // module "model.layers.0.q_proj", and so does the same key without the prefix; if a file holds
    // both, the later one replaces the earlier. Keys that contain neither LoRA marker are passed
    // over.
    if (key_starts_with(key, kPeftPrefix)) key.remove_prefix(kPeftPrefix.size());
    if (key_ends_with(key, kAWeight)) {
      a_factors.insert_or_assign(std::string(key.substr(0, key.size() - kAWeight.size())), tensor);
    } else if (key_ends_with(key, kBWeight)) {
      b_factors.insert_or_assign(std::string(key.substr(0, key.size() - kBWeight.size())), tensor);
    } else if (key.find(".lora_A.") != std::string_view::npos ||
               key.find(".lora_B.") != std::string_view::npos) {
      return std::unexpected(CandleLlmError::model_load(
          "unexpected PEFT key shape (no .weight terminator): " + tensor.name));
    }
  }
  // In 32-bit float, as the engine multiplies.
  const float scaling = config->lora_alpha / static_cast<float>(config->r) * scale;
  LoadedLoraAdapter adapter{std::move(name), dir, {}, scale};
  for (auto& [module, a] : a_factors) {
    auto b = b_factors.find(module);
    if (b == b_factors.end()) {
      return std::unexpected(CandleLlmError::model_load(
          "PEFT adapter has lora_A but no matching lora_B for module '" + module + "'"));
    }
    // The factor is fixed here for each pair: lora_alpha 16, r 8 and a scale of 0.5 give 16 / 8 *
    // 0.5 = 1.
    adapter.deltas.emplace(module, LoraPair{std::move(a), std::move(b->second), scaling});
    // Removing each matched factor leaves only the lora_B entries without a partner for the check
    // after the loop.
    b_factors.erase(b);
  }
  if (!b_factors.empty()) {
    return std::unexpected(CandleLlmError::model_load(
        "PEFT adapter has lora_B but no matching lora_A for modules: " + quoted_list(b_factors)));
  }
  return adapter;
}

// Maps an adapter's module to the base tensor it changes: "layers.0.q_proj" becomes
// "model.layers.0.q_proj.weight", while "lm_head" becomes "lm_head.weight" because names that
// already start at a known root get no prefix.
std::string base_weight_name(std::string_view module) {
  std::string name(module);
  if (!key_starts_with(module, "model.") && !key_starts_with(module, "lm_head") &&
      !key_starts_with(module, "embed_tokens")) {
    name = "model." + name;
  }
  return name + ".weight";
}

// Works on shapes alone and multiplies nothing. Base shapes come from the lookup, and the first
// mismatch discards the whole plan.
std::expected<LoraMergePlan, CandleLlmError> plan_lora_merge(
    const std::vector<LoadedLoraAdapter>& adapters, const BaseShapeLookup& base_shape) {
  LoraMergePlan plan;
  for (const LoadedLoraAdapter& adapter : adapters) {
    for (const auto& [module, pair] : adapter.deltas) {
      const std::string weight = base_weight_name(module);
      const std::optional<std::vector<std::uint64_t>> base = base_shape(weight);
      if (!base) {
        using telemetry::field;
        VORNEK_EVENT(telemetry::Level::Debug, "vornek_llm_candle::lora_backend",
                     "skipping LoRA delta: base tensor not present", field("adapter", adapter.name),
                     field("module", module), field("tensor", weight));
        // A module the base model does not have is no error; the adapter's other modules are still
        // planned.
        continue;
      }
      const auto& a = pair.a.shape;
      const auto& b = pair.b.shape;
      // The rank test comes first because the indexing needs two dimensions. The inner dimensions
      // must then agree: B [4096, 8] times A [8, 2048] passes, as both have 8.
      if (a.size() != 2 || b.size() != 2 || b[1] != a[0]) {
        return std::unexpected(merge_failure("cannot multiply lora_B " + shape_text(b) +
                                             " by lora_A " + shape_text(a) + " for " + weight));
      }
      // The product has B's rows and A's columns, [4096, 2048] in that example, and must equal the
      // base shape exactly, with no broadcasting or transposing.
      const std::vector<std::uint64_t> delta{b[0], a[1]};
      if (*base != delta) {
        return std::unexpected(merge_failure("shape mismatch for " + weight + ": base " +
                                             shape_text(*base) + ", delta " + shape_text(delta)));
      }
      // Several deltas for one weight pile up in the order of `adapters`, and a weight gets an
      // entry only once a delta has passed the checks. The pair is copied, so the plan does not
      // depend on the adapters staying alive for it.
      plan[weight].push_back({adapter.name, module, pair});
    }
  }
  return plan;
}

}  // namespace vornek::llm::torch_engine
