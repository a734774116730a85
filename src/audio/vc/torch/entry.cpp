// The voice-conversion part of the libtorch library: its entry symbol and the interface the
// module reaches the models through (audio/vc/vc_torch_api.hpp).

#include <memory>

#include "audio/vc/torch/models.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::vc::torch_side {

namespace {

class VcApiImpl final : public VcTorchApi {
 public:
  std::unique_ptr<TorchWeightMap> new_weight_map() override {
    return std::make_unique<WeightMapImpl>(at::kFloat);
  }

  std::expected<std::unique_ptr<NsfHifiGanGenerator>, GeneratorError> build_generator(
      const GeneratorConfig& config, const TorchWeightMap& weights) override {
    return build_generator_model(config, own_map(weights));
  }

  std::expected<std::unique_ptr<HubertNetwork>, HubertError> build_hubert(
      const TorchWeightMap& weights) override {
    return build_hubert_model(own_map(weights));
  }

 private:
  // Every map the interface hands out is this library's own.
  static const WeightMapImpl& own_map(const TorchWeightMap& weights) {
    return static_cast<const WeightMapImpl&>(weights);
  }
};

VcTorchApi* open_vc_api() {
  static VcApiImpl api;
  return &api;
}

}  // namespace

}  // namespace vornek::audio::vc::torch_side

extern "C" __attribute__((visibility("default")))
const VornekTorchVcEntry vornek_torch_vc_entry{vornek::audio::vc::k_vc_torch_api_version,
                                               &vornek::audio::vc::torch_side::open_vc_api};
