// The entry point of the libtorch library and its interface (tensor/torch_api.hpp): torch's
// threads, the GEMM probe and the variable store behind the plain interface.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <torch/version.h>

#include <chrono>
#include <cstring>

#include "common/usable_cores.hpp"
#include "tensor/torch/adamw.hpp"
#include "tensor/torch/models.hpp"
#include "tensor/torch/var_store.hpp"
#include "tensor/torch_api.hpp"

namespace vornek::tensor::torch_side {

namespace {

// Debian's libtorch multiplies through the system's libblas.so.3, OpenBLAS here, whose own
// threads spin for work beside torch's: on a model's many small products the two pools take
// turns at the same cores and decoding ran 5 to 20 times slower. Torch's threads already split
// the work, so OpenBLAS is kept to the calling thread. Another BLAS has no such call.
void keep_blas_to_one_thread() {
  void* blas = ::dlopen("libblas.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (blas == nullptr) return;
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(::dlsym(blas, "openblas_set_num_threads"))) set(1);
  ::dlclose(blas);
}

class PlainVarStore final : public TorchVarStore {
 public:
  explicit PlainVarStore(std::uint64_t seed) : store_(seed) {}

  std::expected<void, TensorError> get_or_create(std::string_view name,
                                                 std::span<const std::int64_t> shape,
                                                 const VarInit& init) override {
    auto t = store_.get_or_create(name, shape, init);
    if (!t) return std::unexpected(std::move(t.error()));
    return {};
  }

  std::size_t size() const override { return store_.size(); }

  std::expected<std::vector<float>, TensorError> values(std::string_view name) const override {
    const at::Tensor* t = store_.find(name);
    if (t == nullptr) {
      return std::unexpected(TensorError::shape(fmt::format("no variable '{}'", name)));
    }
    const at::Tensor flat = t->contiguous();
    const float* p = flat.data_ptr<float>();
    return std::vector<float>(p, p + flat.numel());
  }

  std::vector<std::string> names() const override { return store_.names(); }

  std::expected<std::unique_ptr<TorchOptimizer>, TensorError> new_adamw(
      std::span<const std::string> names, const AdamWSettings& settings) override {
    std::vector<at::Tensor> variables;
    variables.reserve(names.size());
    for (const std::string& name : names) {
      const at::Tensor* t = store_.find(name);
      if (t == nullptr) {
        return std::unexpected(TensorError::shape(fmt::format("no variable '{}'", name)));
      }
      variables.push_back(*t);
    }
    return torch_side::new_adamw(std::move(variables),
                                 std::vector<std::string>(names.begin(), names.end()), settings);
  }

 private:
  VarStore store_;
};

class Api final : public TorchApi {
 public:
  explicit Api(TorchThreads threads) : threads_(threads) {}

  std::string version() const override { return TORCH_VERSION; }
  TorchThreads threads() const override { return threads_; }

  std::expected<double, TensorError> gemm_gflops(int n, int repeats) override {
    if (n <= 0 || repeats <= 0) {
      return std::unexpected(TensorError::library("the GEMM probe needs a size and repeats"));
    }
    try {
      at::Tensor a = at::rand({n, n});
      at::Tensor b = at::rand({n, n});
      at::Tensor c = at::mm(a, b);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < repeats; ++i) at::mm_out(c, a, b);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      const double flops = 2.0 * n * n * static_cast<double>(n) * repeats;
      return flops / took.count() / 1e9;
    } catch (const c10::Error& e) {
      return std::unexpected(
          TensorError::library(fmt::format("GEMM probe: {}", e.what_without_backtrace())));
    }
  }

  std::unique_ptr<TorchVarStore> new_var_store(std::uint64_t seed) override {
    return std::make_unique<PlainVarStore>(seed);
  }

  std::expected<std::unique_ptr<TorchDecoder>, TensorError> build_decoder(
      const DecoderShape& shape, const WeightFetch& fetch) override {
    return torch_side::build_decoder(shape, fetch);
  }

  std::expected<std::unique_ptr<TorchEncoder>, TensorError> build_encoder(
      const EncoderShape& shape, const WeightFetch& fetch) override {
    return torch_side::build_encoder(shape, fetch);
  }

 private:
  TorchThreads threads_;
};

TorchApi* open_api() {
  static Api* api = [] {
    // torch counts every core of the machine; its pool takes the ones this process may use.
    TorchThreads threads{common::usable_cores(), 1};
    keep_blas_to_one_thread();
    at::set_num_threads(threads.intra_op);
    try {
      at::set_num_interop_threads(threads.inter_op);
    } catch (const c10::Error&) {
      // Torch refuses once its inter-op pool has started; whoever started it chose the count.
      threads.inter_op = at::get_num_interop_threads();
    }
    return new Api(threads);
  }();
  return api;
}

}  // namespace

}  // namespace vornek::tensor::torch_side

extern "C" __attribute__((visibility("default"))) const VornekTorchEntry vornek_torch_entry{
    vornek::tensor::k_torch_api_version, &vornek::tensor::torch_side::open_api};
