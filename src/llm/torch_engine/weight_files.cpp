#include "llm/torch_engine/weight_files.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/unicode_case.hpp"
#include "llm/torch_engine/candle_options.hpp"

namespace vornek::llm::torch_engine {

namespace {

bool name_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool name_all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The extension of the last path component; a component whose only dot is its first byte has
// none.
bool has_gguf_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return common::ascii_lowered(last.substr(dot + 1)) == "gguf";
}

}  // namespace

const char* format_name(EngineFormat format) noexcept {
  return format == EngineFormat::Gguf ? "Gguf" : "Safetensors";
}

bool is_shard_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "model-";
  constexpr std::string_view kSuffix = ".safetensors";
  if (name.size() < 18 || name.substr(0, kPrefix.size()) != kPrefix ||
      !name_ends_with(name, kSuffix)) {
    return false;
  }
  const std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t of = middle.find("-of-");
  if (of == std::string_view::npos) return false;
  return name_all_digits(middle.substr(0, of)) && name_all_digits(middle.substr(of + 4));
}

WeightFiles classify_weight_files(const std::vector<std::string>& names) {
  WeightFiles files;
  for (const std::string& name : names) {
    if (has_gguf_extension(name)) {
      files.gguf.push_back(name);
    } else if (name == "model.safetensors") {
      files.safetensors.push_back(name);
    } else if (name == "adapter_model.safetensors" ||
               name_ends_with(name, "/adapter_model.safetensors")) {
      continue;
    } else if (is_shard_file_name(name)) {
      files.safetensors.push_back(name);
    }
  }
  std::sort(files.gguf.begin(), files.gguf.end());
  std::sort(files.safetensors.begin(), files.safetensors.end());
  return files;
}

std::expected<EngineFormat, CandleLlmError> choose_format(const WeightFiles& files,
                                                          bool prefer_safetensors,
                                                          std::string_view model_id) {
  const bool gguf = !files.gguf.empty();
  const bool safetensors = !files.safetensors.empty();
  if (gguf && safetensors) {
    return prefer_safetensors ? EngineFormat::Safetensors : EngineFormat::Gguf;
  }
  if (gguf) return EngineFormat::Gguf;
  if (safetensors) return EngineFormat::Safetensors;
  return std::unexpected(CandleLlmError::invalid_options(
      "repo '" + std::string(model_id) + "' contains neither GGUF nor safetensors weights"));
}

std::vector<std::string> gguf_candidates(const std::optional<std::string>& quantization) {
  const std::string label = quantization.value_or("Q4_K_M");
  return {"unsloth." + label + ".gguf", "model-" + common::to_lower_unicode(label) + ".gguf",
          label + ".gguf", "model.gguf"};
}

std::expected<ComputeDevice, CandleLlmError> parse_llm_device(
    const std::optional<std::string>& device) {
  const std::string text = device.value_or("cpu");
  if (text == "cpu") return ComputeDevice::Cpu;
  if (text.size() > 3 && text.rfind("cuda", 0) == 0) {
    return std::unexpected(CandleLlmError::model_load(
        "CUDA device error: the library was not compiled with CUDA support"));
  }
  if (text == "metal") {
    return std::unexpected(CandleLlmError::model_load(
        "Metal device error: the library was not compiled with Metal support"));
  }
  return std::unexpected(CandleLlmError::invalid_options("unsupported device: " + text));
}

const char* dtype_name(tensor::TorchDtype dtype) noexcept {
  switch (dtype) {
    case tensor::TorchDtype::BF16:
      return "BF16";
    case tensor::TorchDtype::F16:
      return "F16";
    case tensor::TorchDtype::F32:
      return "F32";
  }
  return "F32";
}

tensor::TorchDtype select_dtype(const CandleLlmOptions& options, ComputeDevice) {
  if (!options.quantization) return tensor::TorchDtype::F32;
  const std::string word = common::ascii_lowered(*options.quantization);
  if (word == "bf16") return tensor::TorchDtype::BF16;
  if (word == "f16") return tensor::TorchDtype::F16;
  // Only the CPU exists here; another device would take F16.
  return tensor::TorchDtype::F32;
}

}  // namespace vornek::llm::torch_engine
