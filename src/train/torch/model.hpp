#pragma once
// The trainable models inside the libtorch library: the variable store over ATen tensors, the
// LoRA layers, the building blocks and the Llama, Qwen2 and Mistral models. Only the sources of
// that library include this header (cmake/include_rules.js); the engine reaches the models
// through train/train_torch_api.hpp.

#include <ATen/ATen.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor/error.hpp"
#include "tensor/torch/model_parts.hpp"
#include "train/train_torch_api.hpp"

namespace vornek::train::torch_side {

using tensor::TensorError;
//! torch throws; the builders and the steps answer values.
using tensor::torch_side::torch_guarded;

at::ScalarType scalar_type_of(TrainDtype dtype);
TrainDtype train_dtype_of(at::ScalarType type);

//! How get-or-create fills a new variable: Kaiming-uniform over the second dimension (the LoRA
//! A factor), zeros (the B factor).
enum class VarFill : std::uint8_t { KaimingUniform, Zeros };

//! The trainer's variable store. Each operation takes the lock for its own length; the tensors
//! it hands out are shared with the store (one storage), so an in-place update of either is
//! what the other sees.
class VarMapImpl final : public VarMap {
 public:
  //! The variable of that name, made when new (requiring its gradient); the same variable when
  //! it exists with this shape; an error naming it and both shapes otherwise.
  std::expected<at::Tensor, TensorError> get_or_create(const std::string& name,
                                                       at::IntArrayRef shape, at::ScalarType dtype,
                                                       VarFill fill);
  //! Makes `value` (detached, requiring its gradient) the variable `name`, replacing any
  //! earlier one; answers the stored tensor.
  at::Tensor insert(const std::string& name, const at::Tensor& value);
  //! Every variable with its name, in ascending name order, taken under the lock.
  std::vector<std::pair<std::string, at::Tensor>> entries() const;

  std::expected<void, TensorError> get_or_create(std::string_view name,
                                                 std::span<const std::int64_t> shape,
                                                 const tensor::VarInit& init) override;
  std::size_t size() const override;
  std::expected<std::vector<float>, TensorError> values(std::string_view name) const override;
  std::vector<std::string> names() const override;
  std::expected<std::unique_ptr<tensor::TorchOptimizer>, TensorError> new_adamw(
      std::span<const std::string> names, const tensor::AdamWSettings& settings) override;
  std::expected<VarValues, TensorError> var_values(std::string_view name) const override;
  std::vector<VariableRecord> var_records() const override;
  std::expected<void, TensorError> visit_var_bytes(std::span<const std::string> names,
                                                   const VarBytesVisit& visit) const override;

 private:
  //! Under the lock: the existing variable of that name (of `shape`, or an error), or the new
  //! one `make` gives.
  std::expected<at::Tensor, TensorError> find_or_make(const std::string& name,
                                                      at::IntArrayRef shape,
                                                      const std::function<at::Tensor()>& make);
  mutable std::mutex mutex_;
  std::map<std::string, at::Tensor, std::less<>> variables_;
};

//! The store behind the interface, or null for a store this file did not make.
VarMapImpl* var_map_impl(tensor::TorchVarStore& map);

//! Every LoRA factor of the store (train/stored_variable.hpp's `is_lora_factor_name`).
std::vector<at::Tensor> collect_lora_vars(const VarMapImpl& map);

//! Every variable of the store: what full fine-tuning trains.
std::vector<at::Tensor> collect_all_vars(const VarMapImpl& map);

//! A dotted-name view on the base weights or on a variable store, with the model's element
//! type: `push` gives the view one segment deeper.
class WeightScope {
 public:
  static WeightScope over_base(const BaseWeightFetch& fetch, at::ScalarType dtype);
  static WeightScope over_vars(VarMapImpl& vars, at::ScalarType dtype);

  WeightScope push(std::string_view segment) const;
  //! The full dotted name of `last` under this scope.
  std::string name_of(std::string_view last) const;
  //! From the base: the weight `last` of exactly `shape`, converted to the scope's type, not
  //! trainable. From a store: its variable, made with `fill` when new.
  std::expected<at::Tensor, TensorError> get(at::IntArrayRef shape, std::string_view last,
                                             VarFill fill = VarFill::Zeros) const;
  at::ScalarType dtype() const noexcept { return dtype_; }

 private:
  WeightScope(const BaseWeightFetch* fetch, VarMapImpl* vars, at::ScalarType dtype)
      : fetch_(fetch), vars_(vars), dtype_(dtype) {}
  const BaseWeightFetch* fetch_ = nullptr;
  VarMapImpl* vars_ = nullptr;
  std::string prefix_;
  at::ScalarType dtype_;
};

//! weight [out, in] and an optional bias [out]: x · weightᵀ (+ bias).
struct LinearWeights {
  at::Tensor weight;
  at::Tensor bias;  //!< undefined when there is none
  at::Tensor forward(const at::Tensor& x) const;
};

//! A frozen projection with a trainable low-rank delta: base(x) + scale · (x · Aᵀ) · Bᵀ.
struct LoraLinear {
  LinearWeights base;
  LinearWeights lora_a;  //!< [rank, in_dim]
  LinearWeights lora_b;  //!< [out_dim, rank]
  float scale = 0;

  static std::expected<LoraLinear, TensorError> make(at::Tensor weight, at::Tensor bias,
                                                     std::int64_t in_dim, std::int64_t out_dim,
                                                     std::uint64_t rank, float alpha,
                                                     const WeightScope& lora);
  at::Tensor forward(const at::Tensor& x) const;
};

//! A base weight kept only in ggml's block form; decoded for each product.
struct QuantizedWeight {
  QuantKind kind = QuantKind::Q4_0;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::vector<std::uint8_t> blocks;
  const BlockCodec* codec = nullptr;
  at::ScalarType dtype = at::kFloat;
  //! The decoded weight [rows, columns] in `dtype`.
  std::expected<at::Tensor, TensorError> dequantize() const;
};

//! As LoraLinear, over a block-quantised base weight.
struct QLoraLinear {
  QuantizedWeight base;
  LinearWeights lora_a;
  LinearWeights lora_b;
  std::int64_t in_dim = 0;
  std::int64_t out_dim = 0;
  float scale = 0;

  static std::expected<QLoraLinear, TensorError> make(const at::Tensor& weight, std::int64_t in_dim,
                                                      std::int64_t out_dim, std::uint64_t rank,
                                                      QuantKind kind, float alpha,
                                                      const BlockCodec& codec,
                                                      const WeightScope& lora);
  //! Fails when the codec does.
  at::Tensor forward(const at::Tensor& x) const;
};

//! One projection of a block: plain, LoRA-adapted or QLoRA-adapted.
struct ProjLinear {
  std::variant<LinearWeights, LoraLinear, QLoraLinear> layer;
  at::Tensor forward(const at::Tensor& x) const;
};

struct EmbeddingTable {
  at::Tensor weight;  //!< [vocab, hidden]
  std::int64_t hidden_size = 0;
  at::Tensor forward(const at::Tensor& ids) const;
};

struct RmsNormWeights {
  at::Tensor weight;  //!< [hidden]
  double eps = 1e-6;
  at::Tensor forward(const at::Tensor& x) const;
};

//! cos and sin, each [positions, head width] in the model's element type: the table of the
//! half width twice over, as the rotation multiplies both halves of a head by the same angle
//! (kept so, not concatenated again for every query and key of every layer).
struct RopeTables {
  at::Tensor cos;
  at::Tensor sin;
};

//! What every builder passes to the weight loaders.
struct BuildContext {
  const WeightScope& base;
  const WeightScope& lora;
  //! Never null in `FullFineTune`: build_trainable_model refuses that build without one.
  VarMapImpl* train_varmap;
  BuildMode mode;
  const LoraShape& lora_shape;
  //! The configured targets; empty in `FullFineTune`.
  std::set<std::string, std::less<>> targets;
  const BlockCodec* codec;
};

//! The weight [out, in] (and, `with_bias`, the bias [out]) of `scope`; in `FullFineTune` made
//! variables of the full-tuning store under `full_name`.
std::expected<LinearWeights, TensorError> load_linear(const BuildContext& build, std::int64_t in,
                                                      std::int64_t out, const WeightScope& scope,
                                                      const std::string& full_name, bool with_bias);
std::expected<RmsNormWeights, TensorError> load_rms_norm(const BuildContext& build,
                                                         std::int64_t size,
                                                         const WeightScope& scope,
                                                         const std::string& full_name, double eps);
std::expected<EmbeddingTable, TensorError> load_embedding(const BuildContext& build,
                                                          std::int64_t vocab, std::int64_t hidden,
                                                          const WeightScope& scope);
//! A projection under `block_name` ("model.layers.0.self_attn"): plain, or adapted when its
//! short name is one of the targets. `base` and `lora` are already pushed to the block;
//! `with_bias` reads the bias too (Qwen2's q, k and v).
std::expected<ProjLinear, TensorError> build_proj(const BuildContext& build, std::int64_t in,
                                                  std::int64_t out, std::string_view short_name,
                                                  const WeightScope& base, const WeightScope& lora,
                                                  const std::string& block_name,
                                                  bool with_bias = false);

at::Tensor apply_rope(const at::Tensor& x, const RopeTables& rope, std::int64_t seq);
at::Tensor masked_fill_neg_inf(const at::Tensor& scores, const at::Tensor& mask);
at::Tensor repeat_kv_heads(const at::Tensor& x, std::int64_t num_heads, std::int64_t num_kv_heads);
at::Tensor activate(const at::Tensor& x, llm::Activation act, double parameter);

struct SelfAttention {
  ProjLinear q_proj, k_proj, v_proj, o_proj;
  std::int64_t num_heads = 0;
  std::int64_t num_kv_heads = 0;
  std::int64_t head_dim = 0;
};

//! down(act(gate(x)) ⊙ up(x)); Llama's act is always silu.
struct GatedMlp {
  ProjLinear gate_proj, up_proj, down_proj;
  llm::Activation act = llm::Activation::Silu;
  double act_parameter = 0;
  at::Tensor forward(const at::Tensor& x) const;
};

struct DecoderLayer {
  SelfAttention self_attn;
  GatedMlp mlp;
  RmsNormWeights input_layernorm;
  RmsNormWeights post_attention_layernorm;
};

//! A Llama, Qwen2 or Mistral model: the three share their fields, and `arch` picks how the
//! attention masks and in which precision it computes, as the builders record.
struct DecoderModel {
  ModelArch arch = ModelArch::Llama;
  EmbeddingTable embed_tokens;
  std::vector<DecoderLayer> layers;
  RmsNormWeights norm;
  LinearWeights lm_head;
  std::shared_ptr<const RopeTables> rope;
  std::optional<std::uint64_t> sliding_window;  //!< Mistral
  at::ScalarType dtype = at::kFloat;
  //! The logits of `ids`: f32 from Llama, the model's element type from Qwen2 and Mistral.
  at::Tensor forward(const at::Tensor& ids) const;
};

//! The model the training steps run.
class TrainableModelImpl final : public TrainableModel {
 public:
  explicit TrainableModelImpl(DecoderModel model) : model_(std::move(model)) {}

  //! Logits [batch, seq, vocab] with the gradient graph to every trainable variable: f32 from
  //! Llama, the model's element type from Qwen2 and Mistral.
  at::Tensor forward(const at::Tensor& ids) const;
  //! The same logits, detached from the graph.
  at::Tensor forward_frozen(const at::Tensor& ids) const;

  ModelArch arch() const override;
  TrainDtype dtype() const override;
  std::vector<ProjectionInfo> projections() const override;
  std::expected<Logits, TensorError> logits(std::span<const std::uint32_t> ids, std::int64_t batch,
                                            std::int64_t seq) override;

 private:
  DecoderModel model_;
};

//! `ids` (batch × seq, row-major; the caller checked the count) widened into the signed 64-bit
//! [batch, seq] tensor the models embed, in one copy.
at::Tensor token_tensor(std::span<const std::uint32_t> ids, std::int64_t batch, std::int64_t seq);

//! The model behind the interface; every `TrainableModel` of this library is one.
TrainableModelImpl& trainable_model_impl(TrainableModel& model);

//! The supervised step's tensor work (train/torch/step.cpp), which the training interface answers.
SftStepApi& sft_step_impl();

//! Builds the model of `build.shape.arch` (the body of TrainTorchApi::build_model).
std::expected<std::unique_ptr<TrainableModel>, TensorError> build_trainable_model(
    const ModelBuild& build, VarMapImpl& lora_vars, VarMapImpl* train_varmap);

}  // namespace vornek::train::torch_side
