#pragma once
// MergeError: why blending LoRA adapters into base weights failed. Nothing in training makes
// one; a training error can carry one (TrainError::adapter_merge), and its texts are fixed.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/blocking_file.hpp"
#include "tensor/error.hpp"

namespace vornek::train {

class MergeError {
 public:
  enum class Kind : std::uint8_t {
    BaseTensorMissing,
    ShapeMismatch,
    RankInconsistency,
    UnpairedHalves,
    MalformedAdapter,
    NoAdapters,
    TensorOp,
    SafetensorsIo,
    Io,
  };

  //! "base tensor missing for adapter target: {target}"
  static MergeError base_tensor_missing(std::string target);
  //! "shape mismatch merging {module}: base=[4096, 4096], delta=[4096, 1024]"
  static MergeError shape_mismatch(std::string module, std::vector<std::uint64_t> base,
                                   std::vector<std::uint64_t> delta);
  //! "adapter rank inconsistency on {module}: adapter 0 has rank {rank0}, adapter {index} has
  //! rank {rank}"
  static MergeError rank_inconsistency(std::string module, std::uint64_t rank0, std::uint64_t index,
                                       std::uint64_t rank);
  //! "adapter has unpaired LoRA halves for module '{module}': missing {half}"
  static MergeError unpaired_halves(std::string module, std::string half);
  //! "malformed adapter at {path}: {reason}"
  static MergeError malformed_adapter(std::string path, std::string reason);
  //! "merge_lora_blend requires at least one adapter, got zero"
  static MergeError no_adapters();
  //! "libtorch error: " and the tensor library's text.
  static MergeError tensor_op(tensor::TensorError error);
  //! "safetensors I/O failed: {text}"
  static MergeError safetensors_io(std::string text);
  //! "io error: " and the system's text with its number.
  static MergeError io(common::FileError error);

  Kind kind() const noexcept { return kind_; }
  //! The display text.
  std::string message() const;

 private:
  struct Shapes {
    std::vector<std::uint64_t> base;
    std::vector<std::uint64_t> delta;
  };
  struct Ranks {
    std::uint64_t rank0 = 0;
    std::uint64_t index = 0;
    std::uint64_t rank = 0;
  };
  MergeError(Kind kind, std::string first, std::string second = {}) noexcept
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;   //!< the target, module, path, or the whole text of the other kinds
  std::string second_;  //!< the missing half or the reason
  std::variant<std::monostate, Shapes, Ranks> numbers_;
};

}  // namespace vornek::train
