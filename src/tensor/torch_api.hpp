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
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.hpp"

namespace vornek::tensor {

//! Raised whenever a virtual function below changes.
inline constexpr std::uint32_t k_torch_api_version = 1;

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
