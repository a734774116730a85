#pragma once
// The batches the datasets give the training steps. Their tensors are laid out here, row-major
// with their shape, and made into the tensor library's tensors by the step that consumes them:
// libtorch has no unsigned 32-bit element type, so the ids and masks are held as such here and
// widened there.

#include <cstdint>
#include <vector>

#include "tensor/device.hpp"

namespace vornek::train {

//! The label of a position that is not trained (prompt tokens, padding).
inline constexpr std::int64_t k_ignore_index = -100;

//! A batch tensor: row-major values of `shape` ([B, T], or [B]), for `device`.
template <class T>
struct BatchTensor {
  std::vector<std::int64_t> shape;
  std::vector<T> values;
  tensor::Device device;
  bool operator==(const BatchTensor&) const = default;
};

//! The three tensors of one side of a batch, as `collate` makes them.
struct CollatedTensors {
  BatchTensor<std::uint32_t> input_ids;       //!< [B, T]: token ids, then the pad token
  BatchTensor<std::uint32_t> attention_mask;  //!< [B, T]: 1 on tokens, 0 on padding
  BatchTensor<std::int64_t> labels;           //!< [B, T]: the id where trained, else -100
};

//! A supervised batch. Labels stand at the position of their token (not shifted).
struct SftBatch {
  BatchTensor<std::uint32_t> input_ids;
  BatchTensor<std::uint32_t> attention_mask;
  BatchTensor<std::int64_t> labels;
};

//! A batch of rated rows (KTO); note labels before the mask.
struct RatedBatch {
  BatchTensor<std::uint32_t> input_ids;
  BatchTensor<std::int64_t> labels;
  BatchTensor<std::uint32_t> attention_mask;
  //! [B]: 1.0 where the row's label is true, 0.0 where false.
  BatchTensor<float> desirable;
};

//! A batch of preference rows: the prompt with the chosen completion, and with the rejected
//! one; the two sides have their own lengths.
struct PreferenceBatch {
  BatchTensor<std::uint32_t> chosen_input_ids;
  BatchTensor<std::int64_t> chosen_labels;
  BatchTensor<std::uint32_t> chosen_attention_mask;
  BatchTensor<std::uint32_t> rejected_input_ids;
  BatchTensor<std::int64_t> rejected_labels;
  BatchTensor<std::uint32_t> rejected_attention_mask;
};

}  // namespace vornek::train
