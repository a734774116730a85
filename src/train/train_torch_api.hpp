#pragma once
// The training half of the libtorch library (vornek_torch.so), as the engine sees it: the
// trainer's variable store, the trainable models and their builder, behind abstract classes
// and plain C++ types, so that no translation unit outside that library includes a torch
// header. The library's sources implement them in src/train/torch/.
//
// The loader resolves `vornek_torch_train_entry` beside `vornek_torch_entry` in the same file;
// `k_train_torch_api_version` guards against a library left over from another build.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/model_family.hpp"
#include "tensor/dtype.hpp"
#include "tensor/error.hpp"
#include "tensor/torch_api.hpp"
#include "tensor/weight_view.hpp"
#include "train/build_mode.hpp"
#include "train/fwd.hpp"
#include "train/variable_record.hpp"

namespace vornek::train {

//! Raised whenever a virtual function below or a value it passes, or one of
//! train/sft_step_api.hpp's or train/preference_step_api.hpp's, changes.
inline constexpr std::uint32_t k_train_torch_api_version = 6;

//! The element type of a model's weights and of its trainable variables: bf16 under mixed
//! precision, f32 otherwise. Narrower than tensor::TorchDtype on purpose: training never keeps
//! f16 weights.
enum class TrainDtype : std::uint8_t { F32, BF16 };

//! A variable's values, widened to f32, with its shape and stored element type.
struct VarValues {
  std::vector<std::int64_t> shape;
  TrainDtype dtype = TrainDtype::F32;
  std::vector<float> values;
};

//! One variable as `VarMap::visit_var_bytes` hands it: its stored element type and shape, and its
//! little-endian row-major element bytes, valid only during the visit.
struct VarBytes {
  std::string_view name;
  tensor::Dtype dtype = tensor::Dtype::F32;
  std::span<const std::int64_t> shape;
  std::span<const std::uint8_t> bytes;
};

//! Takes one variable's bytes; answers false to stop the walk.
using VarBytesVisit = std::function<bool(const VarBytes& variable)>;

//! The trainer's variable store: trainable tensors by name, behind a mutex, in the model's
//! element type. The model layers, the optimizer, the checkpoint writer and the adapter
//! exporter share its variables, so an update through one holder is what every other sees. It
//! is a `tensor::TorchVarStore` (whose f32 operations it answers too), so that whatever holds a
//! variable store can hold it; only a store of `TrainTorchApi::new_var_map` builds models.
class VarMap : public tensor::TorchVarStore {
 public:
  //! The variable's values widened to f32, with its shape and element type; fails for an
  //! unknown name.
  virtual std::expected<VarValues, tensor::TensorError> var_values(std::string_view name) const = 0;
  //! Every variable's name, shape and element type in name order, under one hold of the lock;
  //! no value is copied (full fine-tuning's size limits read them).
  virtual std::vector<VariableRecord> var_records() const = 0;
  //! Hands the variables of `names`, in that order, to `visit`, one at a time under one hold of
  //! the lock, so that a writer takes the model's bytes where they are: the span is over the
  //! variable's own storage when it is contiguous in f32 or bf16, over one copy made contiguous
  //! (and, for another type, widened to f32, as var_records reports it) otherwise, dropped
  //! before the next. Stops, without failing, when `visit` answers false; fails for an unknown
  //! name (before it, the earlier ones were visited) or a failure of the tensor library.
  //! `visit` must not call the store, whose lock it runs under.
  virtual std::expected<void, tensor::TensorError> visit_var_bytes(
      std::span<const std::string> names, const VarBytesVisit& visit) const = 0;
};

//! The three architectures, as the inference engine names them.
using llm::ModelArch;

//! Llama 3's stretching of the rotary frequencies.
struct Llama3RopeShape {
  float factor = 1;
  float low_freq_factor = 1;
  float high_freq_factor = 1;
  std::uint64_t original_max_position_embeddings = 0;
};

//! What a builder needs of a completed model configuration; each architecture reads its own
//! fields and ignores the rest.
struct ModelShape {
  ModelArch arch = ModelArch::Llama;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t max_position_embeddings = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000;
  bool tie_word_embeddings = false;
  //! Llama: given when the file's rope_scaling names "llama3".
  std::optional<Llama3RopeShape> rope_scaling;
  //! Qwen2's and Mistral's (Llama's is always silu); Elu and LeakyRelu take the parameter.
  llm::Activation activation = llm::Activation::Silu;
  double activation_parameter = 0;
  //! Mistral: the head width when the file gives one, and the attention window.
  std::optional<std::uint64_t> head_dim;
  std::optional<std::uint64_t> sliding_window;
};

//! The adapter shape a builder reads of the LoRA configuration.
struct LoraShape {
  std::uint64_t rank = 0;
  float alpha = 0;
  //! Short projection names ("q_proj"), matched exactly.
  std::vector<std::string> target_modules;
};

//! A base weight as the memory-mapped files hold it: valid while the fetch's source lives.
using BaseWeight = tensor::WeightView;

//! The base weight of that full Hugging Face name ("model.layers.0.self_attn.q_proj.weight").
//! Failure: the reader's text naming the weight.
using BaseWeightFetch = tensor::WeightViewFetch;

//! ggml's block quantisation, handed in by the engine (the libtorch library links no ggml):
//! `quantize` encodes rows × columns f32 values row by row, `dequantize` decodes `count`
//! elements.
struct BlockCodec {
  std::function<std::expected<std::vector<std::uint8_t>, tensor::TensorError>(
      QuantKind, std::span<const float>, std::int64_t rows, std::int64_t columns)>
      quantize;
  std::function<std::expected<std::vector<float>, tensor::TensorError>(
      QuantKind, std::span<const std::uint8_t>, std::int64_t count)>
      dequantize;
};

//! One projection of a built model, for inspection.
struct ProjectionInfo {
  enum class Variant : std::uint8_t { Plain, Lora, QLora };
  //! The projection's dotted path ("model.layers.0.self_attn.q_proj").
  std::string path;
  Variant variant = Variant::Plain;
  std::int64_t in_dim = 0;
  std::int64_t out_dim = 0;
  //! alpha / rank of the adapted variants; 0 for `Plain`.
  float scale = 0;
};

//! f32 logits [batch, seq, vocab] in row-major order.
struct Logits {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

//! A trainable Llama, Qwen2 or Mistral model. The training steps run it inside the libtorch
//! library (src/train/torch/model.hpp); the engine holds it and asks what is below.
class TrainableModel {
 public:
  virtual ~TrainableModel() = default;
  virtual ModelArch arch() const = 0;
  //! The element type of its weights.
  virtual TrainDtype dtype() const = 0;
  //! Every projection, layer by layer, in build order.
  virtual std::vector<ProjectionInfo> projections() const = 0;
  //! The logits of `ids` (batch × seq, row-major), computed without a gradient graph.
  virtual std::expected<Logits, tensor::TensorError> logits(std::span<const std::uint32_t> ids,
                                                            std::int64_t batch,
                                                            std::int64_t seq) = 0;
};

//! What a model build takes.
struct ModelBuild {
  ModelShape shape;
  LoraShape lora;
  BuildMode mode = BuildMode::lora();
  TrainDtype dtype = TrainDtype::F32;
  //! The base weights by name; called once per weight, on the calling thread.
  BaseWeightFetch fetch;
  //! Required by `QLora` mode.
  const BlockCodec* codec = nullptr;
};

class TrainTorchApi {
 public:
  virtual ~TrainTorchApi() = default;
  //! A new, empty variable store.
  virtual std::shared_ptr<VarMap> new_var_map() = 0;
  //! Seeds libtorch's CPU generator, from which the LoRA factors' random fills are drawn.
  virtual void manual_seed(std::uint64_t seed) = 0;
  //! Builds the model of `build.shape.arch`, creating (or reusing by name) its LoRA factors in
  //! `lora_vars` and, in `FullFineTune`, every weight as a variable of `train_varmap`.
  //! Failure: the tensor library's error (a missing or mis-shaped weight, a head split the
  //! architecture refuses, a variable-store conflict).
  //! Both stores must come from `new_var_map`; another fails.
  virtual std::expected<std::unique_ptr<TrainableModel>, tensor::TensorError> build_model(
      const ModelBuild& build, tensor::TorchVarStore& lora_vars,
      tensor::TorchVarStore* train_varmap) = 0;
  //! The supervised step's tensor work (train/sft_step_api.hpp).
  virtual SftStepApi& sft_step() = 0;
  //! The preference methods' tensor work (train/preference_step_api.hpp).
  virtual PreferenceStepApi& preference_step() = 0;
};

//! Opens the libtorch library at `path` (tensor/torch_library.hpp's `open_torch_library`,
//! which sets torch's threads) and resolves its training interface.
std::expected<TrainTorchApi*, tensor::TensorError> open_train_torch_api(const std::string& path);

//! The training interface of the library at the default path, opened on the first call.
std::expected<TrainTorchApi*, tensor::TensorError> train_torch_api();

}  // namespace vornek::train

extern "C" {
struct VornekTorchTrainEntry {
  std::uint32_t api_version;
  vornek::train::TrainTorchApi* (*open)();
};
}
