#pragma once
// PthCheckpoint: the tensors of a PyTorch checkpoint written by torch.save (a zip archive that
// holds "<archive>/data.pkl", a pickle of the saved object, and one "<archive>/data/<key>" record
// per storage). The pickle is read by our own restricted reader (pth/pickle_reader.hpp): it
// builds dictionaries, lists, tuples, numbers, texts and the tensors the checkpoint describes,
// and never imports or calls anything. A global outside the few that describe tensors and their
// containers becomes an inert placeholder named after it; reading a tensor through one, or
// finding one where a mapping is needed, fails naming the global. Legacy (non-zip) checkpoints
// are refused.
//
// Opening reads the pickle and the storage records' places; a tensor's bytes are read when it is
// asked for. Every count the file gives is checked against its real size before anything is
// allocated. Opening and reading block: run them on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/dtype.hpp"
#include "tensor/weight_view.hpp"

namespace vornek::tensor {

//! One tensor copied out of its storage, contiguous in row-major order, in its stored element
//! type (strides and the storage offset already applied).
struct PthTensor {
  Dtype dtype = Dtype::F32;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> bytes;

  //! The tensor as the weight maps take it; valid while this record lives.
  WeightView view() const { return WeightView{dtype, shape, bytes}; }
};

class PthCheckpoint {
 public:
  //! Opens the archive at `path` and reads its pickle. Failure: the reason, in our words
  //! ("not a zip checkpoint (legacy torch.save format is not supported)", "pickle: …").
  static std::expected<PthCheckpoint, std::string> open(const std::filesystem::path& path);
  //! The same over a whole file already in memory (the fuzz target's entry); the bytes are
  //! copied.
  static std::expected<PthCheckpoint, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  PthCheckpoint(PthCheckpoint&&) noexcept;
  PthCheckpoint& operator=(PthCheckpoint&&) noexcept;
  ~PthCheckpoint();

  //! The names of the tensors held directly by the top-level mapping (`state_key` empty) or by
  //! the mapping stored under `state_key` in it, in the pickle's order. Entries that are no
  //! tensor are not listed. Failure: no such key, or a value that is not a mapping (a
  //! placeholder is named by its global).
  std::expected<std::vector<std::string>, std::string> tensor_names(
      std::string_view state_key = {}) const;

  //! The tensor `name` of that mapping, its bytes read from its storage record. Failure: no such
  //! entry, an entry that is no tensor, a tensor built through a placeholder (naming its
  //! global), a view outside its storage, or a record the archive cannot give.
  std::expected<PthTensor, std::string> read(std::string_view name,
                                             std::string_view state_key = {}) const;

 private:
  struct Impl;
  explicit PthCheckpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::tensor
