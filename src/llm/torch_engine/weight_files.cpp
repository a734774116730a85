#include "llm/torch_engine/weight_files.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/unicode_case.hpp"
#include "llm/torch_engine/candle_options.hpp"

namespace vornek::llm::torch_engine {

const char* format_name(EngineFormat format) noexcept {
  return format == EngineFormat::Gguf ? "Gguf" : "Safetensors";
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
