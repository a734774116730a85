// The variable store, the LoRA layers and the building blocks the three architectures share.

#include "train/torch/model.hpp"

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "tensor/torch/adamw.hpp"
#include "tensor/torch/weight_map.hpp"
#include "train/stored_variable.hpp"

namespace vornek::train::torch_side {

using tensor::torch_side::copy_out_of_file;
using tensor::torch_side::scalar_type_of_file;
using tensor::torch_side::scoped_name;
using tensor::torch_side::shape_mismatch;
using tensor::torch_side::shape_text;
using tensor::torch_side::variable_shape_mismatch;

namespace {

// Hands `variable`'s bytes where they lie when its storage already is a file's layout (contiguous
// f32 or bf16 in host order, which the static_assert below makes little-endian); else a
// contiguous f32 or bf16 copy, which lives only for the visit. Answers `visit`'s answer.
bool visit_bytes_of(std::string_view name, const at::Tensor& variable, const VarBytesVisit& visit) {
  static_assert(std::endian::native == std::endian::little, "files hold little-endian bytes");
  at::Tensor t = variable.detach();
  // `wide` marks the types a file can hold as they are. Any other type is converted to f32, while
  // a bf16 tensor with the wrong layout or device stays bf16.
  const bool wide = t.scalar_type() == at::kFloat || t.scalar_type() == at::kBFloat16;
  if (!wide || !t.is_contiguous() || !t.device().is_cpu()) {
    const at::ScalarType type = t.scalar_type() == at::kBFloat16 ? at::kBFloat16 : at::kFloat;
    t = t.to(at::TensorOptions().device(at::kCPU).dtype(type)).contiguous();
  }
  const tensor::Dtype dtype =
      t.scalar_type() == at::kBFloat16 ? tensor::Dtype::BF16 : tensor::Dtype::F32;
  const auto sizes = t.sizes();
  const auto* data = static_cast<const std::uint8_t*>(t.data_ptr());
  // The length is in bytes: a [2, 3] bf16 tensor gives 6 × 2 = 12. `t` keeps the storage alive
  // until `visit` returns, so the visitor must not hold on to the span.
  const auto count = static_cast<std::size_t>(t.numel()) * t.element_size();
  return visit(VarBytes{name, dtype, {sizes.data(), sizes.size()}, {data, count}});
}

}  // namespace

at::ScalarType scalar_type_of(TrainDtype dtype) {
  return dtype == TrainDtype::BF16 ? at::kBFloat16 : at::kFloat;
}

// Types other than bf16 are reported as f32, which agrees with `visit_bytes_of`, where such values
// are converted to f32.
TrainDtype train_dtype_of(at::ScalarType type) {
  return type == at::kBFloat16 ? TrainDtype::BF16 : TrainDtype::F32;
}

// ---- the variable store ----

std::expected<at::Tensor, TensorError> VarMapImpl::get_or_create(const std::string& name,
                                                                 at::IntArrayRef shape,
                                                                 at::ScalarType dtype,
                                                                 VarFill fill) {
  return find_or_make(name, shape, [&] {
    // Drawn in f32 and then narrowed, so that a bf16 factor is the rounding of the f32 one the
    // same generator state gives.
    at::Tensor t = at::zeros(shape, at::TensorOptions().dtype(at::kFloat));
    // The second dimension is the fan-in, which for a LoRA A factor [rank, in_dim] is in_dim.
    // Shapes with fewer than two dimensions or without columns stay zero, so the division below
    // never meets 0.
    if (fill == VarFill::KaimingUniform && shape.size() >= 2 && shape[1] > 0) {
      // He initialisation for ReLU: gain √2 over a uniform of variance 1/3 gives √(6 / fan_in).
      const double bound = std::sqrt(6.0 / static_cast<double>(shape[1]));
      t.uniform_(-bound, bound);
    }
    return t.to(dtype);
  });
}

std::expected<at::Tensor, TensorError> VarMapImpl::find_or_make(
    const std::string& name, at::IntArrayRef shape, const std::function<at::Tensor()>& make) {
  // Held from the lookup to the insertion, so two callers racing for one missing name end up with
  // the same tensor; `make` runs under it.
  const std::lock_guard lock(mutex_);
  if (const auto found = variables_.find(name); found != variables_.end()) {
    // Only the shape is compared: a variable already held keeps its element type, even when the
    // caller asked for another.
    if (found->second.sizes() != shape) {
      return std::unexpected(variable_shape_mismatch(name, found->second.sizes(), shape));
    }
    return found->second;
  }
  return torch_guarded<at::Tensor>([&] {
    at::Tensor t = make();
    // Set once `make` is done, so that filling and narrowing are not recorded and the stored
    // tensor is a leaf that collects gradients.
    t.set_requires_grad(true);
    variables_.emplace(name, t);
    return t;
  });
}

at::Tensor VarMapImpl::insert(const std::string& name, const at::Tensor& value) {
  // The clone has its own storage, so training it does not alter `value`. When the name already
  // exists, handles taken earlier keep pointing at the old tensor, so the caller should use the
  // one answered here.
  at::Tensor t = value.detach().clone();
  t.set_requires_grad(true);
  const std::lock_guard lock(mutex_);
  variables_.insert_or_assign(name, t);
  return t;
}

// The handles share storage with the stored tensors: the lock covers the map, not values read
// through the handles afterwards.
std::vector<std::pair<std::string, at::Tensor>> VarMapImpl::entries() const {
  const std::lock_guard lock(mutex_);
  return {variables_.begin(), variables_.end()};
}

std::size_t VarMapImpl::size() const {
  const std::lock_guard lock(mutex_);
  return variables_.size();
}

std::vector<std::string> VarMapImpl::names() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(variables_.size());
  for (const auto& [name, t] : variables_) names.push_back(name);
  return names;
}

std::expected<void, TensorError> VarMapImpl::get_or_create(std::string_view name,
                                                           std::span<const std::int64_t> shape,
                                                           const tensor::VarInit& init) {
  const at::IntArrayRef wanted(shape.data(), shape.size());
  auto made = find_or_make(std::string(name), wanted, [&] {
    at::Tensor t = at::zeros(wanted, at::TensorOptions().dtype(at::kFloat));
    // `low` doubles as the constant's value; a kind that is neither Constant nor Uniform leaves
    // the zeros. This overload creates f32 variables only.
    if (init.kind == tensor::VarInit::Kind::Constant) t.fill_(init.low);
    if (init.kind == tensor::VarInit::Kind::Uniform) t.uniform_(init.low, init.high);
    return t;
  });
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

std::expected<std::vector<float>, TensorError> VarMapImpl::values(std::string_view name) const {
  auto found = var_values(name);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->values);
}

// One unknown name fails the whole call before an optimizer exists. The collected handles share
// storage with the store, and both lists keep the order of `names`, so position i means the same
// variable in each.
std::expected<std::unique_ptr<tensor::TorchOptimizer>, TensorError> VarMapImpl::new_adamw(
    std::span<const std::string> names, const tensor::AdamWSettings& settings) {
  std::vector<at::Tensor> variables;
  variables.reserve(names.size());
  {
    const std::lock_guard lock(mutex_);
    for (const std::string& name : names) {
      const auto found = variables_.find(name);
      if (found == variables_.end()) {
        return std::unexpected(TensorError::shape(fmt::format("no variable '{}'", name)));
      }
      variables.push_back(found->second);
    }
  }
  return tensor::torch_side::new_adamw(
      std::move(variables), std::vector<std::string>(names.begin(), names.end()), settings);
}

std::expected<VarValues, TensorError> VarMapImpl::var_values(std::string_view name) const {
  // Only the handle is taken under the lock. The conversion below then runs without holding up
  // other callers, and the tensor stays alive even if `insert` replaces the name meanwhile.
  at::Tensor t;
  {
    const std::lock_guard lock(mutex_);
    const auto found = variables_.find(name);
    if (found == variables_.end()) {
      return std::unexpected(TensorError::shape(fmt::format("no variable '{}'", name)));
    }
    t = found->second;
  }
  return torch_guarded<VarValues>([&] {
    // The values are widened to f32 but the type answered is the stored one, which is what lets
    // `snapshot_variables` narrow them back. `flat` must live until the vector has copied from
    // `p`.
    const at::Tensor flat = t.detach().to(at::kFloat).contiguous();
    const float* p = flat.data_ptr<float>();
    return VarValues{t.sizes().vec(), train_dtype_of(t.scalar_type()),
                     std::vector<float>(p, p + flat.numel())};
  });
}

std::vector<VariableRecord> VarMapImpl::var_records() const {
  const std::lock_guard lock(mutex_);
  std::vector<VariableRecord> records;
  records.reserve(variables_.size());
  for (const auto& [name, t] : variables_) {
    // The same choice of type as in `visit_bytes_of`, so a header made from these records fits the
    // bytes visited later.
    const tensor::Dtype dtype =
        t.scalar_type() == at::kBFloat16 ? tensor::Dtype::BF16 : tensor::Dtype::F32;
    records.push_back({name, t.sizes().vec(), dtype});
  }
  return records;
}

std::expected<void, TensorError> VarMapImpl::visit_var_bytes(std::span<const std::string> names,
                                                             const VarBytesVisit& visit) const {
  // Held over the whole walk, so no variable is replaced between two visits. The visitor runs
  // under it, and other users of the store wait while it writes.
  const std::lock_guard lock(mutex_);
  for (const std::string& name : names) {
    const auto found = variables_.find(name);
    if (found == variables_.end()) {
      return std::unexpected(TensorError::shape(fmt::format("no variable '{}'", name)));
    }
    auto more = torch_guarded<bool>([&] { return visit_bytes_of(name, found->second, visit); });
    if (!more) return std::unexpected(std::move(more.error()));
    // A visitor that stops the walk is not an error here; it keeps its own reason, as
    // `SafetensorsStream::write` does in `done`.
    if (!*more) return {};
  }
  return {};
}

// Answers null when the store is of another implementation, so the result has to be tested before
// use.
VarMapImpl* var_map_impl(tensor::TorchVarStore& map) {
  return dynamic_cast<VarMapImpl*>(&map);
}

std::vector<at::Tensor> collect_lora_vars(const VarMapImpl& map) {
  std::vector<at::Tensor> found;
  for (auto& [name, t] : map.entries()) {
    // The pushed handle shares its gradient with the stored tensor, so clipping through this list
    // changes what the store's variables hold.
    if (is_lora_factor_name(name)) found.push_back(t);
  }
  return found;
}

std::vector<at::Tensor> collect_all_vars(const VarMapImpl& map) {
  std::vector<at::Tensor> found;
  for (auto& [name, t] : map.entries()) found.push_back(t);
  return found;
}

// ---- weight scopes ----

WeightScope WeightScope::over_base(const BaseWeightFetch& fetch, at::ScalarType dtype) {
  // Exactly one of the two sources is set, and `get` chooses its behaviour by it. The scope only
  // borrows the source, which must outlive it and every scope pushed from it.
  return WeightScope(&fetch, nullptr, dtype);
}

WeightScope WeightScope::over_vars(VarMapImpl& vars, at::ScalarType dtype) {
  return WeightScope(nullptr, &vars, dtype);
}

WeightScope WeightScope::push(std::string_view segment) const {
  // The copy keeps source and element type and only lengthens the prefix, so one parent can be
  // pushed for many children.
  WeightScope next = *this;
  next.prefix_ = name_of(segment);
  return next;
}

std::string WeightScope::name_of(std::string_view last) const {
  return scoped_name(prefix_, last);
}

std::expected<at::Tensor, TensorError> WeightScope::get(at::IntArrayRef shape,
                                                        std::string_view last, VarFill fill) const {
  const std::string name = name_of(last);
  // Over variables a missing name is created with `fill`; over base weights `fill` plays no part
  // and a failed fetch is an error.
  if (vars_ != nullptr) return vars_->get_or_create(name, shape, dtype_, fill);
  auto weight = (*fetch_)(name);
  if (!weight) return std::unexpected(std::move(weight.error()));
  if (at::IntArrayRef(weight->shape) != shape) {
    return std::unexpected(shape_mismatch(name, shape, weight->shape));
  }
  const auto type = scalar_type_of_file(weight->dtype);
  // The trainer keeps to the types it trains in.
  if (!type || *type == at::kDouble) {
    return std::unexpected(
        TensorError::unsupported(fmt::format("weight {} has an element type the trainer does not "
                                             "convert (F32, F16 and BF16 are)",
                                             name)));
  }
  return torch_guarded<at::Tensor>([&] {
    // Copied out of the mapping: the model keeps its weights after the files are closed.
    at::Tensor t = copy_out_of_file(*weight, *type, [&](std::size_t takes) {
      return fmt::format("weight {} holds {} bytes, its shape {}", name, weight->bytes.size(),
                         takes);
    });
    // When the file's type is already the wanted one, `to` answers the same tensor without a
    // second copy.
    return t.to(dtype_);
  });
}

// ---- layers ----

at::Tensor LinearWeights::forward(const at::Tensor& x) const {
  // An undefined bias stands for a layer without one.
  return bias.defined() ? at::linear(x, weight, bias) : at::linear(x, weight);
}

std::expected<LoraLinear, TensorError> LoraLinear::make(at::Tensor weight, at::Tensor bias,
                                                        std::int64_t in_dim, std::int64_t out_dim,
                                                        std::uint64_t rank, float alpha,
                                                        const WeightScope& lora) {
  const auto r = static_cast<std::int64_t>(rank);
  // A starts random and B at zero, so freshly created factors add nothing and the adapted layer
  // first answers what its base does. Both at zero would leave neither with a gradient.
  auto a = lora.get({r, in_dim}, "lora_A.weight", VarFill::KaimingUniform);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = lora.get({out_dim, r}, "lora_B.weight", VarFill::Zeros);
  if (!b) return std::unexpected(std::move(b.error()));
  // The scale is alpha / rank, so alpha 16 with rank 8 gives 2; rank is the divisor and must be
  // above 0.
  return LoraLinear{
      {std::move(weight), std::move(bias)}, {*a, {}}, {*b, {}}, alpha / static_cast<float>(rank)};
}

at::Tensor LoraLinear::forward(const at::Tensor& x) const {
  // Going through A first takes x from in_dim to rank and then to out_dim, so the full out_dim ×
  // in_dim product is never formed.
  const at::Tensor delta = lora_b.forward(lora_a.forward(x));
  return base.forward(x) + delta * static_cast<double>(scale);
}

std::expected<at::Tensor, TensorError> QuantizedWeight::dequantize() const {
  auto values = codec->dequantize(kind, blocks, rows * columns);
  if (!values) return std::unexpected(std::move(values.error()));
  return torch_guarded<at::Tensor>([&] {
    // The decoded values become the tensor's storage, which owns them: the weight is decoded
    // for every product, and a copy of it each time would double that work's memory traffic.
    auto owned = std::make_shared<std::vector<float>>(std::move(*values));
    // `from_blob` does not own its memory. The deleter's captured pointer keeps the vector alive
    // until the last tensor over this storage is gone.
    const at::Tensor decoded = at::from_blob(
        owned->data(), {rows, columns}, [owned](void*) mutable { owned.reset(); },
        at::TensorOptions().dtype(at::kFloat));
    // For f32 this is the same tensor; for bf16 it is a converted copy, and the f32 buffer is
    // freed with `decoded`.
    return decoded.to(dtype);
  });
}

std::expected<QLoraLinear, TensorError> QLoraLinear::make(const at::Tensor& weight,
                                                          std::int64_t in_dim, std::int64_t out_dim,
                                                          std::uint64_t rank, QuantKind kind,
                                                          float alpha, const BlockCodec& codec,
                                                          const WeightScope& lora) {
  // Checked before quantising, because the codec receives a flat run of values and the two
  // dimensions separately: a transposed weight would have the right count but the wrong rows.
  if (weight.dim() != 2 || weight.size(0) != out_dim || weight.size(1) != in_dim) {
    return std::unexpected(TensorError::shape(
        fmt::format("QLoraLinear: base_weight shape {} != [out_dim={}, in_dim={}]",
                    shape_text(weight.sizes()), out_dim, in_dim)));
  }
  // Quantised straight from the tensor's f32 values (the weight itself when it is f32).
  auto blocks = torch_guarded<std::vector<std::uint8_t>>([&] {
    // `flat` must outlive the span built over it; rows are outputs and columns inputs, hence the
    // order out_dim, in_dim.
    const at::Tensor flat = weight.detach().to(at::kFloat).contiguous();
    return codec.quantize(kind,
                          std::span(flat.data_ptr<float>(), static_cast<std::size_t>(flat.numel())),
                          out_dim, in_dim);
  });
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  // Called without a base weight only to obtain the factors and their scale; the forward of this
  // intermediate layer is never run.
  auto adapted = LoraLinear::make({}, {}, in_dim, out_dim, rank, alpha, lora);
  if (!adapted) return std::unexpected(std::move(adapted.error()));
  // The layer keeps a pointer to `codec`, which must outlive it. It also keeps the original
  // element type, so that each decoded weight comes back in the type the model computes in.
  return QLoraLinear{{kind, out_dim, in_dim, std::move(*blocks), &codec, weight.scalar_type()},
                     std::move(adapted->lora_a),
                     std::move(adapted->lora_b),
                     in_dim,
                     out_dim,
                     adapted->scale};
}

at::Tensor QLoraLinear::forward(const at::Tensor& x) const {
  auto weight = base.dequantize();
  // A forward pass has no error to answer, so a decoding failure is thrown as a std::exception,
  // the kind `guarded` turns into a value.
  if (!weight) throw std::runtime_error(weight.error().message());
  // The decoded weight is a constant to autograd: gradients reach the two factors and x, never the
  // blocks.
  const at::Tensor delta = lora_b.forward(lora_a.forward(x));
  return at::linear(x, *weight) + delta * static_cast<double>(scale);
}

at::Tensor ProjLinear::forward(const at::Tensor& x) const {
  return std::visit([&](const auto& l) { return l.forward(x); }, layer);
}

at::Tensor EmbeddingTable::forward(const at::Tensor& ids) const {
  return at::embedding(weight, ids.to(at::kLong));
}

at::Tensor RmsNormWeights::forward(const at::Tensor& x) const {
  // Squares are taken in f32 because they leave the narrow range quickly: 300² = 90000 is above
  // the f16 maximum of 65504. bf16 has the range but too few digits for a good mean.
  const bool narrow = x.scalar_type() == at::kHalf || x.scalar_type() == at::kBFloat16;
  const at::Tensor t = narrow ? x.to(at::kFloat) : x;
  // Divides by the root mean square of the last dimension: [3, 4] has mean square 12.5 and becomes
  // about [0.85, 1.13]. `eps` keeps an all-zero vector from dividing by zero.
  const at::Tensor r = t * at::rsqrt(t.pow(2).mean({-1}, true) + eps);
  return r.to(x.scalar_type()) * weight;
}

// ---- the weight loaders ----

std::expected<LinearWeights, TensorError> load_linear(const BuildContext& build, std::int64_t in,
                                                      std::int64_t out, const WeightScope& scope,
                                                      const std::string& full_name,
                                                      bool with_bias) {
  auto weight = scope.get({out, in}, "weight");
  if (!weight) return std::unexpected(std::move(weight.error()));
  at::Tensor bias;
  if (with_bias) {
    auto b = scope.get({out}, "bias");
    if (!b) return std::unexpected(std::move(b.error()));
    bias = *b;
  }
  // Outside full fine-tuning the loaded tensors are used as they are and do not enter the training
  // store.
  if (build.mode.kind != BuildMode::Kind::FullFineTune) return LinearWeights{*weight, bias};
  // The layer must hold the tensor `insert` answers, not the loaded one: the store has a clone,
  // and updates to it would otherwise never reach the forward pass.
  LinearWeights trainable{build.train_varmap->insert(full_name + ".weight", *weight), {}};
  if (with_bias) trainable.bias = build.train_varmap->insert(full_name + ".bias", bias);
  return trainable;
}

namespace {

// The counterpart of `load_linear` for modules with a single tensor. `scope` decides the name the
// weight is read under, `key` the name it is trained under.
std::expected<at::Tensor, TensorError> load_vector_or_table(const BuildContext& build,
                                                            at::IntArrayRef shape,
                                                            const WeightScope& scope,
                                                            const std::string& key) {
  auto weight = scope.get(shape, "weight");
  if (!weight) return std::unexpected(std::move(weight.error()));
  if (build.mode.kind != BuildMode::Kind::FullFineTune) return *weight;
  return build.train_varmap->insert(key, *weight);
}

}  // namespace

std::expected<RmsNormWeights, TensorError> load_rms_norm(const BuildContext& build,
                                                         std::int64_t size,
                                                         const WeightScope& scope,
                                                         const std::string& full_name, double eps) {
  auto weight = load_vector_or_table(build, {size}, scope, full_name + ".weight");
  if (!weight) return std::unexpected(std::move(weight.error()));
  return RmsNormWeights{*weight, eps};
}

std::expected<EmbeddingTable, TensorError> load_embedding(const BuildContext& build,
                                                          std::int64_t vocab, std::int64_t hidden,
                                                          const WeightScope& scope) {
  // The key in the store is fixed here, whatever the prefix of `scope`.
  auto weight = load_vector_or_table(build, {vocab, hidden}, scope, "model.embed_tokens.weight");
  if (!weight) return std::unexpected(std::move(weight.error()));
  return EmbeddingTable{*weight, hidden};
}

std::expected<ProjLinear, TensorError> build_proj(const BuildContext& build, std::int64_t in,
                                                  std::int64_t out, std::string_view short_name,
                                                  const WeightScope& base, const WeightScope& lora,
                                                  const std::string& block_name, bool with_bias) {
  // The base layer is loaded first in every mode, since the adapters are built over it. Block
  // "model.layers.0.self_attn" with "q_proj" is named "model.layers.0.self_attn.q_proj".
  auto plain = load_linear(build, in, out, base.push(short_name),
                           fmt::format("{}.{}", block_name, short_name), with_bias);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // A projection that is not a target gets no factors: it stays frozen in the LoRA modes and
  // trains only under full fine-tuning.
  if (!build.targets.contains(short_name)) return ProjLinear{std::move(*plain)};
  const WeightScope scope = lora.push(short_name);
  const std::uint64_t rank = build.lora_shape.rank;
  const float alpha = build.lora_shape.alpha;
  if (build.mode.kind == BuildMode::Kind::QLora) {
    // Tested only once a target is to be quantised, so the other modes run without a codec.
    if (build.codec == nullptr) {
      return std::unexpected(TensorError::library("QLoRA needs ggml's block quantisation"));
    }
    // The quantised layer keeps no handle to the full weight, only its blocks, so the loaded
    // tensor can be freed on return.
    auto q = QLoraLinear::make(plain->weight, in, out, rank, build.mode.quant, alpha, *build.codec,
                               scope);
    if (!q) return std::unexpected(std::move(q.error()));
    return ProjLinear{std::move(*q)};
  }
  auto adapted = LoraLinear::make(plain->weight, plain->bias, in, out, rank, alpha, scope);
  if (!adapted) return std::unexpected(std::move(adapted.error()));
  return ProjLinear{std::move(*adapted)};
}

// ---- forward pieces ----

at::Tensor apply_rope(const at::Tensor& x, const RopeTables& rope, std::int64_t seq) {
  const std::int64_t d = x.size(-1);
  const std::int64_t half = d / 2;
  // Swaps the halves of the last dimension and negates the one moved to the front: with d = 4, [a,
  // b, c, e] becomes [-c, -e, a, b]. Element i is thus rotated together with element i + half.
  const at::Tensor rotated = at::cat({-x.narrow(-1, half, d - half), x.narrow(-1, 0, half)}, -1);
  // The rows of the tables are positions, counted from 0, so they need at least `seq` rows; they
  // broadcast over the leading dimensions of x.
  return x * rope.cos.narrow(0, 0, seq) + rotated * rope.sin.narrow(0, 0, seq);
}

at::Tensor masked_fill_neg_inf(const at::Tensor& scores, const at::Tensor& mask) {
  // Nonzero mask entries are hidden: −∞ becomes weight 0 in a softmax. A row must keep at least
  // one open position, since a softmax over −∞ alone gives NaN.
  return scores.masked_fill(mask.to(at::kBool), -std::numeric_limits<float>::infinity());
}

at::Tensor repeat_kv_heads(const at::Tensor& x, std::int64_t num_heads, std::int64_t num_kv_heads) {
  // Integer division, so `num_heads` must be a multiple of `num_kv_heads`: 8 and 2 give 4 copies
  // of each.
  const std::int64_t n_rep = num_heads / num_kv_heads;
  if (n_rep == 1) return x;
  TORCH_CHECK(x.dim() == 4, "repeat_kv_heads: expected 4 dimensions, got ", x.dim());
  const std::vector<at::Tensor> copies(static_cast<std::size_t>(n_rep), x);
  // Joining along dimension 2 and then reshaping puts the copies of one head side by side: heads
  // A, B with two copies become A, A, B, B. Joining along dimension 1 would give A, B, A, B and
  // pair queries with the wrong keys.
  return at::cat(copies, 2).reshape({x.size(0), num_kv_heads * n_rep, x.size(2), x.size(3)});
}

at::Tensor activate(const at::Tensor& x, llm::Activation act, double parameter) {
  switch (act) {
    case llm::Activation::Gelu:
      return at::gelu(x);
    case llm::Activation::NewGelu:
    case llm::Activation::GeluPytorchTanh:
      // The tanh approximation differs slightly from the exact form above, so the two are not
      // interchangeable for a trained model.
      return at::gelu(x, "tanh");
    case llm::Activation::Relu:
      return at::relu(x);
    case llm::Activation::Relu2:
      return at::relu(x).pow(2);
    case llm::Activation::Relu6:
      return at::clamp(x, 0, 6);
    case llm::Activation::Silu:
    case llm::Activation::Swish:
      return at::silu(x);
    case llm::Activation::Sigmoid:
      return at::sigmoid(x);
    case llm::Activation::HardSigmoid:
      // A ramp from 0 at x = −3 through 0.5 at 0 to 1 at 3, flat outside.
      return at::clamp((x + 3) / 6, 0, 1);
    case llm::Activation::HardSwish:
      return x * at::clamp((x + 3) / 6, 0, 1);
    case llm::Activation::Mish:
      return at::mish(x);
    case llm::Activation::Elu:
      // `parameter` is the alpha here and the negative slope for LeakyRelu; the other cases ignore
      // it.
      return at::elu(x, parameter);
    case llm::Activation::LeakyRelu:
      return at::leaky_relu(x, parameter);
    case llm::Activation::Swiglu: {
      // Halves the last dimension: a width of 8 comes out as 4, so what follows must expect the
      // smaller width.
      const auto halves = x.chunk(2, -1);
      return at::silu(halves[0]) * halves[1];
    }
  }
  // Reached only by a value that matches no case above.
  return at::silu(x);
}

at::Tensor GatedMlp::forward(const at::Tensor& x) const {
  // The gate and the up projection are multiplied element by element, so after activation the
  // gate's width must match or broadcast to the other's.
  return down_proj.forward(activate(gate_proj.forward(x), act, act_parameter) * up_proj.forward(x));
}

}  // namespace vornek::train::torch_side
