// The music part of the libtorch library: its entry symbol and the interface the module reaches
// the music models through (audio/music/music_torch_api.hpp).

#include <memory>

#include "audio/music/music_torch_api.hpp"
#include "audio/music/torch/models.hpp"
#include "tensor/torch/model_parts.hpp"

namespace vornek::audio::music::torch_side {

namespace {

// Holds no state of its own: each builder turns the interface's map into this library's type and
// hands the work to the model's own source file.
class MusicApiImpl final : public MusicTorchApi {
 public:
  std::unique_ptr<TorchWeightMap> new_weight_map(tensor::TorchDtype dtype) override {
    return std::make_unique<WeightMapImpl>(tensor::torch_side::scalar_type_of(dtype));
  }

  std::expected<std::unique_ptr<TorchDit>, tensor::TensorError> build_dit(
      const DitConfig& config, const TorchWeightMap& weights, std::string_view scope) override {
    return build_dit_model(config, own_map(weights), scope);
  }

  std::expected<std::unique_ptr<TorchTextEncoder>, tensor::TensorError> build_text_encoder(
      const T5Config& config, const TorchWeightMap& weights, std::string_view scope) override {
    return build_text_encoder_model(config, own_map(weights), scope);
  }

  std::expected<std::unique_ptr<TorchOobleck>, tensor::TensorError> build_oobleck(
      const OobleckConfig& config, const TorchWeightMap& weights, std::string_view scope) override {
    return build_oobleck_model(config, own_map(weights), scope);
  }

  std::expected<std::unique_ptr<TorchMusicGen>, tensor::TensorError> build_musicgen(
      const MusicGenConfig& config, const TorchWeightMap& weights,
      std::string_view scope) override {
    return build_musicgen_model(config, own_map(weights), scope);
  }

 private:
  // Every map the interface hands out is this library's own.
  static const WeightMapImpl& own_map(const TorchWeightMap& weights) {
    // The cast is not checked at run time, so a map must come from new_weight_map; another
    // implementation of TorchWeightMap here would be undefined behaviour.
    return static_cast<const WeightMapImpl&>(weights);
  }
};

// The object is built on the first call and each call returns the same pointer. It belongs to the
// library, so callers must not delete it.
MusicTorchApi* open_music_api() {
  static MusicApiImpl api;
  return &api;
}

}  // namespace

}  // namespace vornek::audio::music::torch_side

// C linkage keeps the symbol's name unmangled and the visibility attribute exports it even in a
// build that hides symbols by default. The version is plain data beside the function pointer, so
// it can be compared before anything is called.
extern "C" __attribute__((visibility("default")))
const VornekTorchMusicEntry vornek_torch_music_entry{
    vornek::audio::music::k_music_torch_api_version,
    &vornek::audio::music::torch_side::open_music_api};
