#pragma once
// The music models of the libtorch library (vornek_torch.so), as the rest of the module sees
// them: abstract classes and plain C++ types only, so that the pipelines, their tests and the
// bindings include no torch header. The library is opened on first use (tensor/torch_library).
//
// A checkpoint reaches the models through a weight map: the loader reads each tensor where the
// mapped file holds it and the map keeps one converted copy under the component's name; the
// model builders then read their weights from the map under their scope ("dit", "oobleck",
// "conditioner").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"
#include "tensor/torch_api.hpp"
#include "tensor/weight_map_torch_api.hpp"
#include "tensor/weight_view.hpp"

namespace vornek::audio::music {

//! Raised whenever a virtual function below changes.
inline constexpr std::uint32_t k_music_torch_api_version = 4;

//! Row-major f32 values with their shape: what crosses the interface in place of a tensor.
using HostArray = tensor::HostTensor;

using tensor::TorchWeightMap;

struct DitConfig;
struct MusicGenConfig;
struct OobleckConfig;
struct T5Config;

//! Stable Audio's diffusion transformer. Read-only once built: several generations may call it
//! at once, each from its own thread.
class TorchDit {
 public:
  virtual ~TorchDit() = default;
  //! One denoising evaluation: `x` [B, io_channels, T] the noisy latent, `cross_cond` [B, S,
  //! cond_token_dim] the prompt embedding, `t` [N] the diffusion time, `seconds_start` and
  //! `seconds_total` [B]. Result: [B, io_channels, T].
  virtual std::expected<HostArray, tensor::TensorError> forward(
      const HostArray& x, const HostArray& cross_cond, std::span<const float> t,
      std::span<const float> seconds_start, std::span<const float> seconds_total) const = 0;
};

//! A T5 text encoder with the projection a conditioner may put after it. One caller at a time:
//! the encoder keeps attention state between calls.
class TorchTextEncoder {
 public:
  virtual ~TorchTextEncoder() = default;
  //! `ids` [1, n] → [1, n, d_model], projected when the conditioner has a projection.
  virtual std::expected<HostArray, tensor::TensorError> encode(
      std::span<const std::uint32_t> ids) = 0;
};

//! The Oobleck autoencoder. Read-only once built, like the transformer.
class TorchOobleck {
 public:
  virtual ~TorchOobleck() = default;
  //! `latents` [B, latent_dim, T] → audio [B, channels, T · hop].
  virtual std::expected<HostArray, tensor::TensorError> decode(const HostArray& latents) const = 0;
};

//! One decoder step's logits for the two halves of classifier-free guidance: K vectors of
//! vocab_size values each, in codebook order.
struct GuidedLogits {
  std::vector<std::vector<float>> conditional;
  std::vector<std::vector<float>> unconditional;
};

//! A guided generation in progress: the decoder's keys and values of every position fed so far,
//! for both halves in one batch. It uses its model's weights and position table: it must not
//! outlive the model, and the model serves no other call while it is in use.
class TorchMusicGenSteps {
 public:
  virtual ~TorchMusicGenSteps() = default;
  //! Feeds the next position's codes, one per codebook, to both halves and answers each half's
  //! logits there. Failure: another count of codes or one past the embedding tables (nothing is
  //! fed then); torch's errors.
  virtual std::expected<GuidedLogits, tensor::TensorError> next(
      std::span<const std::uint32_t> codes) = 0;
};

//! The MusicGen/AudioGen model: T5 text encoder with its projection to the decoder's width, the
//! code decoder with one output head per codebook, and the EnCodec decoder. One caller at a time
//! (the back-end's model lock): the decoder's position table grows in place.
class TorchMusicGen {
 public:
  virtual ~TorchMusicGen() = default;
  //! `ids` [1, n] encoded by T5, then projected to the decoder's width: [1, n, hidden_size].
  virtual std::expected<HostArray, tensor::TensorError> encode_text(
      std::span<const std::uint32_t> ids) = 0;
  //! One decoder pass over `ids` [1, K, steps] (codebook after codebook) attending to
  //! `encoder_states` [1, S, hidden_size]: the K output heads' logits at the last position, each
  //! vocab_size values, in codebook order.
  virtual std::expected<std::vector<std::vector<float>>, tensor::TensorError> last_logits(
      std::span<const std::uint32_t> ids, std::size_t steps, const HostArray& encoder_states) = 0;
  //! A guided generation attending to `conditional` and `unconditional` (each [1, S, hidden_size],
  //! of any lengths S), whose text keys and values are computed here, once. Storage for
  //! `positions` positions is taken at once, at most as many as the position table then holds; a
  //! longer generation grows it. Its logits are those of last_logits on the whole sequence fed so
  //! far, within float rounding.
  virtual std::expected<std::unique_ptr<TorchMusicGenSteps>, tensor::TensorError> start_guided(
      const HostArray& conditional, const HostArray& unconditional, std::size_t positions) = 0;
  //! `codes` [1, K, frames] (codebook after codebook) through the quantiser and the EnCodec
  //! decoder: frames × hop mono samples.
  virtual std::expected<std::vector<float>, tensor::TensorError> decode_codes(
      std::span<const std::uint32_t> codes, std::size_t frames) = 0;
  //! Rows of the decoder's position table: max_position_embeddings until a longer sequence
  //! grows it.
  virtual std::size_t position_rows() const = 0;
};

class MusicTorchApi {
 public:
  virtual ~MusicTorchApi() = default;
  //! An empty map whose tensors are converted to `dtype`.
  virtual std::unique_ptr<TorchWeightMap> new_weight_map(tensor::TorchDtype dtype) = 0;
  //! Each builder reads its weights from `weights` under `scope` ("dit", "conditioner",
  //! "oobleck") in its own order; the first missing or misshapen weight ends the build.
  virtual std::expected<std::unique_ptr<TorchDit>, tensor::TensorError> build_dit(
      const DitConfig& config, const TorchWeightMap& weights, std::string_view scope) = 0;
  virtual std::expected<std::unique_ptr<TorchTextEncoder>, tensor::TensorError> build_text_encoder(
      const T5Config& config, const TorchWeightMap& weights, std::string_view scope) = 0;
  virtual std::expected<std::unique_ptr<TorchOobleck>, tensor::TensorError> build_oobleck(
      const OobleckConfig& config, const TorchWeightMap& weights, std::string_view scope) = 0;
  //! The whole MusicGen model from the checkpoint's names ("text_encoder.…", "audio_encoder.…",
  //! "decoder.…", "enc_to_dec_proj.…") under `scope` ("" for the file's own names).
  virtual std::expected<std::unique_ptr<TorchMusicGen>, tensor::TensorError> build_musicgen(
      const MusicGenConfig& config, const TorchWeightMap& weights, std::string_view scope) = 0;
};

//! Opens the library at `path` and its music entry. Fails naming the path and dlerror's text,
//! or the two interface versions.
std::expected<MusicTorchApi*, tensor::TensorError> open_music_torch_api(const std::string& path);

//! The library at the default path, opened on the first call; later calls give the first
//! call's result, failure included.
std::expected<MusicTorchApi*, tensor::TensorError> music_torch_api();

}  // namespace vornek::audio::music

extern "C" {
//! The music part's symbol in the library: its interface version, checked before `open` is
//! called, and `open`, which returns the process's interface.
struct VornekTorchMusicEntry {
  std::uint32_t api_version;
  vornek::audio::music::MusicTorchApi* (*open)();
};
}
