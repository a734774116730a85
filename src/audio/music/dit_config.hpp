#pragma once
// The configuration of the diffusion transformer, with the presets of the published checkpoints,
// the dimension checks its blocks refuse a configuration by, and the tensors a checkpoint must
// hold for it. Plain C++: the pipeline, the checkpoint fixtures and the preset checks use it
// without the tensor library.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tensor/tensor_spec.hpp"

#include "tensor/error.hpp"

namespace vornek::audio::music {

struct DitConfig {
  std::size_t depth = 0;           //!< layers
  std::size_t embed_dim = 0;       //!< model width: num_heads × head_dim
  std::size_t num_heads = 0;       //!< query heads
  std::size_t head_dim = 0;        //!< channels per head
  double ff_mult = 4.0;            //!< feed-forward width over the model width
  std::size_t io_channels = 0;     //!< latent channels
  std::size_t cond_token_dim = 0;  //!< width of the prompt embedding, the cross-attention context
  std::size_t timestep_features_dim = 0;  //!< Fourier features of the timestep embedder
  std::size_t max_positions = 0;          //!< rows of the rotary table: the longest latent sequence
  bool qk_norm = false;                   //!< L2-normalised queries and keys in every attention

  //! depth 12, width 768, 8 heads of 96, 1032 positions
  static DitConfig small();
  //! depth 24, width 1536, 24 heads of 64, 2048 positions
  static DitConfig open1_0();

  //! The feed-forward's hidden width: embed_dim × ff_mult, truncated; a negative (or NaN)
  //! product gives 0 and one past the range saturates.
  std::size_t inner() const;
  //! Channels of each head the rotary embedding turns: half of max(head_dim, 64), at most the
  //! whole head (heads narrower than 32 channels are turned whole).
  std::size_t rope_dim() const;
};

//! "rope_dim must be even (got {})"
std::expected<void, tensor::TensorError> check_rope_dim(std::size_t rope_dim);
//! "rope_dim {} cannot exceed head_dim {}"
std::expected<void, tensor::TensorError> check_rope_fits(std::size_t rope_dim,
                                                         std::size_t head_dim);
//! "fourier feature out_features must be even (got {})"
std::expected<void, tensor::TensorError> check_fourier_features(std::size_t out_features);
//! An attention is num_heads heads of head_dim channels, neither zero, dim wide in all.
std::expected<void, tensor::TensorError> check_attention_heads(std::size_t dim,
                                                               std::size_t num_heads,
                                                               std::size_t head_dim);
//! The key/value heads of a cross-attention: its context cut into heads of head_dim channels,
//! each shared by the same number of query heads (query head h reads key/value head
//! ⌊h · kv_heads / num_heads⌋). A context that does not cut so is refused.
std::expected<std::size_t, tensor::TensorError> cross_attention_kv_heads(std::size_t context_dim,
                                                                         std::size_t num_heads,
                                                                         std::size_t head_dim);
//! "cross-attention requires a kv_input"
tensor::TensorError cross_attention_without_context();

//! The checks the transformer's blocks apply at load, all at once, before any weight is read.
std::expected<void, tensor::TensorError> check_dit_config(const DitConfig& config);

//! Every tensor the transformer of `config` reads, with its shape, in the order it reads them.
std::vector<tensor::TensorSpec> dit_tensors(const DitConfig& config);

}  // namespace vornek::audio::music
