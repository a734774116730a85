#pragma once
// The seams through which an engine load reaches the tensor engine and the Hub: the model
// builds (GGUF and safetensors), the headers of safetensors files, and the repositories. The
// product passes the library-backed builders (torch_engines.cpp) and the Hub client; tests pass
// fakes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/torch_engine/candle_engine.hpp"
#include "llm/torch_engine/lora_adapter.hpp"
#include "model_cache/hub_repo.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::torch_engine {

//! The base weights of a safetensors model, opened (memory-mapped) for one build.
class SafetensorsWeights {
 public:
  virtual ~SafetensorsWeights() = default;
  //! The shape of the weight `name`; none when no file holds it.
  virtual std::optional<std::vector<std::uint64_t>> shape(const std::string& name) const = 0;
};

struct SafetensorsBuild {
  const ModelArchConfig* config = nullptr;
  std::shared_ptr<SafetensorsWeights> weights;
  //! The adapters read for this build, and their deltas by base weight (empty: no adapters).
  std::vector<LoadedLoraAdapter> adapters;
  LoraMergePlan merges;
  ComputeDevice device = ComputeDevice::Cpu;
  tensor::TorchDtype dtype = tensor::TorchDtype::F32;
};

//! Blocking builds, run on the blocking pool. Each failure carries its step's text.
struct EngineBuilders {
  //! The quantized llama model of a GGUF file: "cannot open …", "GGUF parse error: …",
  //! "model weight load error: …".
  std::function<std::expected<std::unique_ptr<LanguageModel>, CandleLlmError>(
      const std::string& path, ComputeDevice device)>
      gguf;
  //! Maps the weight files together: "safetensors mmap failed: …".
  std::function<std::expected<std::shared_ptr<SafetensorsWeights>, CandleLlmError>(
      const std::vector<std::string>& paths)>
      open_safetensors;
  //! The architecture's model over the opened weights, the deltas added as weights are fetched.
  std::function<std::expected<std::unique_ptr<LanguageModel>, CandleLlmError>(
      const SafetensorsBuild& build)>
      safetensors;
  //! The tensors of an adapter's "adapter_model.safetensors".
  TensorHeaderReader read_tensor_headers;
};

//! The builders of this build of the module, on the libtorch library (torch_engines.cpp). In a
//! build without that library every build fails with EngineNotAvailable, after the files have
//! been fetched and checked.
EngineBuilders default_engine_builders();

// The repositories are the Hub's (model_cache/hub_repo.hpp).
using model_cache::HubRepo;
using model_cache::HubRepoOpener;

}  // namespace vornek::llm::torch_engine
