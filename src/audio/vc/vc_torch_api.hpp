#pragma once
// The voice-conversion models of the libtorch library (vornek_torch.so), as the rest of the
// module sees them: abstract classes and plain C++ types only, so that the pipeline, its tests
// and the bindings include no torch header. The library is opened on first use
// (tensor/torch_library).
//
// A checkpoint's tensors reach the models through a weight map (tensor/weight_map_torch_api.hpp):
// the loaders copy each tensor in once, converted to f32, and the builders read their weights
// from it by name with the shape they expect.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/vc/generator_config.hpp"
#include "audio/vc/generator_error.hpp"
#include "audio/vc/hubert_error.hpp"
#include "tensor/error.hpp"
#include "tensor/torch_api.hpp"
#include "tensor/weight_map_torch_api.hpp"

namespace vornek::audio::vc {

//! Raised whenever a virtual function below changes.
inline constexpr std::uint32_t k_vc_torch_api_version = 2;

using tensor::HostIndices;
using tensor::HostTensor;
using tensor::TorchWeightMap;

//! The waveform generator of one voice. Read-only once built: several conversions may call it
//! at once, each from its own thread, each drawing its own excitation noise.
class NsfHifiGanGenerator {
 public:
  virtual ~NsfHifiGanGenerator() = default;
  //! `content` (B, content_dim, T), `pitch_coarse` (B, T) rows of the pitch embedding,
  //! `pitch_hz` (B, T) in hertz (0 unvoiced), `speaker` (B) rows of the speaker embedding.
  //! Result: batch item 0's waveform, T × samples_per_frame values in (−1, 1) at the
  //! configuration's sample rate.
  virtual std::expected<std::vector<float>, GeneratorError> forward(
      const HostTensor& content, const HostIndices& pitch_coarse, const HostTensor& pitch_hz,
      const HostIndices& speaker) const = 0;
  virtual const GeneratorConfig& config() const = 0;
};

//! The HuBERT-base content network. Read-only once built, shared by every conversion.
class HubertNetwork {
 public:
  virtual ~HubertNetwork() = default;
  //! Mono 16 kHz samples → (1, T, 768) features, T = ⌊(n − 400) / 320⌋ + 1.
  virtual std::expected<HostTensor, HubertError> forward(std::span<const float> samples) const = 0;
};

class VcTorchApi {
 public:
  virtual ~VcTorchApi() = default;
  //! An empty map whose tensors are converted to f32.
  virtual std::unique_ptr<TorchWeightMap> new_weight_map() = 0;
  //! Builds the generator from `weights` under the generator's names (generator_tensors) for a
  //! configuration that passed check_generator_config. The first missing or misshapen weight
  //! fails as the Tensor kind, naming it.
  virtual std::expected<std::unique_ptr<NsfHifiGanGenerator>, GeneratorError> build_generator(
      const GeneratorConfig& config, const TorchWeightMap& weights) = 0;
  //! Builds HuBERT-base from `weights` under the checkpoint's names ("feature_extractor.…",
  //! "encoder.…"); the positional convolution's weight is folded from its norm pair here.
  virtual std::expected<std::unique_ptr<HubertNetwork>, HubertError> build_hubert(
      const TorchWeightMap& weights) = 0;
};

//! Opens the library at `path` and its voice-conversion entry. Fails naming the path and
//! dlerror's text, or the two interface versions.
std::expected<VcTorchApi*, tensor::TensorError> open_vc_torch_api(const std::string& path);

//! The library at the default path, opened on the first call; later calls give the first
//! call's result, failure included.
std::expected<VcTorchApi*, tensor::TensorError> vc_torch_api();

}  // namespace vornek::audio::vc

extern "C" {
//! The voice-conversion part's symbol in the library: its interface version, checked before
//! `open` is called, and `open`, which returns the process's interface.
struct VornekTorchVcEntry {
  std::uint32_t api_version;
  vornek::audio::vc::VcTorchApi* (*open)();
};
}
