#pragma once
// The interface of the libtorch library (vornek_torch.so), as the rest of the module sees it:
// abstract classes and plain C++ types only, so that no translation unit outside that library
// includes a torch header or links libtorch. torch_library.hpp opens the library on first use.
//
// Both sides are built in one build tree by one compiler; `k_torch_api_version` still guards
// the interface against a library left over from another build, since the loader finds the file
// by its place beside the addon.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/error.hpp"

namespace vornek::tensor {

//! Raised whenever a virtual function below changes.
inline constexpr std::uint32_t k_torch_api_version = 3;

//! How a variable is filled when get_or_create makes it.
struct VarInit {
  enum class Kind { Zeros, Constant, Uniform };
  Kind kind = Kind::Zeros;
  //! Constant: the value; Uniform: the bounds [low, high).
  double low = 0.0;
  double high = 0.0;

  static VarInit zeros() { return {}; }
  static VarInit constant(double value) { return {Kind::Constant, value, value}; }
  static VarInit uniform(double low, double high) { return {Kind::Uniform, low, high}; }
};

//! AdamW's settings: the rate and the decay are applied as (1 − lr · weight_decay) · θ before
//! the step (decoupled decay); the moments are bias-corrected by the optimizer's own count of
//! updates, not by steps.
struct AdamWSettings {
  double learning_rate = 0;
  double beta1 = 0;
  double beta2 = 0;
  double epsilon = 0;
  double weight_decay = 0;
};

//! An AdamW optimizer over variables of one store: their first and second moments (zeros of
//! each variable's shape and element type at first) and the update counter t (0 at first).
//! The gradients it applies are those its variables hold, summed by every backward pass since
//! the last update; an update clears them.
class TorchOptimizer {
 public:
  virtual ~TorchOptimizer() = default;
  //! The names of the variables it updates, in its order.
  virtual std::vector<std::string> parameters() const = 0;
  virtual AdamWSettings settings() const = 0;
  //! The rate of the next updates; the steps set the schedule's rate before each.
  virtual void set_learning_rate(double learning_rate) = 0;
  //! Updates so far: the t of the bias correction.
  virtual std::uint64_t updates() const = 0;
  //! One update of every variable that holds a gradient (the others keep their moments), then
  //! clears the gradients. Each variable is written in place: the model sees the new values.
  virtual std::expected<void, TensorError> step() = 0;
};

//! Named f32 variables on the CPU: what model engines, training and the audio models create
//! their weights in. A name is made once; asking again gives the same variable, and asking with
//! another shape fails naming the variable and both shapes.
class TorchVarStore {
 public:
  virtual ~TorchVarStore() = default;
  //! Makes the variable when it is new (filled per `init` from the store's own seeded
  //! generator), or checks the shape of the existing one.
  virtual std::expected<void, TensorError> get_or_create(std::string_view name,
                                                         std::span<const std::int64_t> shape,
                                                         const VarInit& init) = 0;
  virtual std::size_t size() const = 0;
  //! The variable's values in row-major order; fails for an unknown name.
  virtual std::expected<std::vector<float>, TensorError> values(std::string_view name) const = 0;
  //! The names of the variables, sorted.
  virtual std::vector<std::string> names() const = 0;
  //! A new AdamW optimizer over the variables of `names`, in that order. Fails naming an
  //! unknown variable, or with torch's text.
  virtual std::expected<std::unique_ptr<TorchOptimizer>, TensorError> new_adamw(
      std::span<const std::string> names, const AdamWSettings& settings) = 0;
};

//! A weight as the caller read it: row-major f32 values.
struct HostTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

//! Row-major 64-bit integers with their shape: indices (embedding rows) crossing the interface.
struct HostIndices {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> values;
};

//! A low-rank delta added to a weight at load: weight += scaling · b · a, with a rank × inputs
//! and b outputs × rank.
struct LowRankDelta {
  HostTensor a;
  HostTensor b;
  float scaling = 0;
};

//! One weight with the deltas to merge into it (none for most).
struct FetchedWeight {
  HostTensor tensor;
  std::vector<LowRankDelta> deltas;
};

//! Gives the weight of that name; the name is the one of the published safetensors checkpoints
//! ("model.layers.0.self_attn.q_proj.weight"), whatever the file calls it. Failure: the
//! reader's text.
using WeightFetch = std::function<std::expected<FetchedWeight, TensorError>(const std::string&)>;

//! The feed-forward activations a decoder or encoder may name. Not llm::Activation: the kernels'
//! own set, with the config names that compute alike folded (gelu_new and gelu_pytorch_tanh are
//! GeluTanh, swish and swiglu silu) and BERT's tanh gelu among them.
enum class TorchActivation : std::uint8_t {
  Silu,
  Gelu,
  GeluTanh,
  Relu,
  Relu2,
  Relu6,
  Sigmoid,
  HardSigmoid,
  Mish,
  HardSwish,
  Elu,
  LeakyRelu,
};

//! How the query and key rows of a head pair their rotary dimensions: the two halves of the
//! head (the published checkpoints) or adjacent pairs (GGUF files, whose rows are permuted so).
enum class RotaryLayout : std::uint8_t { HalfSplit, Interleaved };

//! Llama 3's stretching of the rotary frequencies.
struct RotaryScaling {
  double factor = 1;
  double low_freq_factor = 1;
  double high_freq_factor = 1;
  double original_max_position_embeddings = 0;
};

//! A llama-family decoder: token embeddings, layers of RMSNorm, rotary grouped-query attention
//! and a gated MLP, a final norm and the output projection (or the embeddings, tied).
struct DecoderShape {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t layers = 0;
  std::int64_t heads = 0;
  std::int64_t kv_heads = 0;
  std::int64_t head_dim = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000;
  std::optional<RotaryScaling> rope_scaling;
  RotaryLayout rotary = RotaryLayout::HalfSplit;
  TorchActivation activation = TorchActivation::Silu;
  double activation_parameter = 0;
  //! Query, key and value projections with biases (qwen2).
  bool qkv_bias = false;
  bool tied_embeddings = false;
  TorchDtype dtype = TorchDtype::F32;
};

//! A loaded decoder with its key/value cache; one caller at a time.
class TorchDecoder {
 public:
  virtual ~TorchDecoder() = default;
  virtual void reset_cache() = 0;
  //! The f32 logits after the last of `tokens`, which follow what the cache holds and stand at
  //! `position`, `position` + 1, …
  virtual std::expected<std::vector<float>, TensorError> forward_last_logits(
      std::span<const std::int64_t> tokens, std::int64_t position) = 0;
};

//! A BERT encoder: word, position and token type embeddings, post-norm layers, no pooler.
struct EncoderShape {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t layers = 0;
  std::int64_t heads = 0;
  std::int64_t max_positions = 0;
  std::int64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
  TorchActivation activation = TorchActivation::Gelu;
};

class TorchEncoder {
 public:
  virtual ~TorchEncoder() = default;
  //! The last hidden states, batch × length × hidden row-major, of `ids` and `type_ids` (batch ×
  //! length); `mask` holds 1 for the positions attended to and 0 for padding.
  virtual std::expected<std::vector<float>, TensorError> forward(
      std::int64_t batch, std::int64_t length, std::span<const std::int64_t> ids,
      std::span<const std::int64_t> type_ids, std::span<const float> mask) = 0;
};

struct TorchThreads {
  int intra_op = 0;
  int inter_op = 0;
};

class TorchApi {
 public:
  virtual ~TorchApi() = default;
  //! libtorch's version ("1.13.1").
  virtual std::string version() const = 0;
  //! The thread counts set when the library was opened.
  virtual TorchThreads threads() const = 0;
  //! f32 matrix products of n × n matrices, `repeats` times after one warm-up: the GFLOP/s this
  //! machine reaches, the ceiling a model's speed is measured against.
  virtual std::expected<double, TensorError> gemm_gflops(int n, int repeats) = 0;
  //! A new, empty variable store whose random fills start from `seed`.
  virtual std::unique_ptr<TorchVarStore> new_var_store(std::uint64_t seed) = 0;
  //! Builds a decoder, asking `fetch` for each weight once (the caller may free it after).
  //! Failure: a weight's fetch, a weight of another shape, or torch's text.
  virtual std::expected<std::unique_ptr<TorchDecoder>, TensorError> build_decoder(
      const DecoderShape& shape, const WeightFetch& fetch) = 0;
  //! Builds a BERT encoder from weights by their names without prefix ("embeddings.…").
  virtual std::expected<std::unique_ptr<TorchEncoder>, TensorError> build_encoder(
      const EncoderShape& shape, const WeightFetch& fetch) = 0;
};

}  // namespace vornek::tensor

extern "C" {
//! The one symbol the loader resolves: the interface version, checked before `open` is called,
//! and `open`, which sets torch's threads on its first call and returns the process's interface.
struct VornekTorchEntry {
  std::uint32_t api_version;
  vornek::tensor::TorchApi* (*open)();
};
}
