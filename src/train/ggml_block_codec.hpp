#pragma once
// The block quantisation of QLoRA base weights, by ggml's own quantisers and decoders (the one
// ggml of the process). A library of its own, vornek_train_ggml, since it links ggml.

#include "train/train_torch_api.hpp"

namespace vornek::train {

//! Encodes and decodes Q4_0, Q4_K, Q5_0 and Q8_0 rows; a row whose length is not a multiple of
//! the format's block size fails naming the format and both numbers.
const BlockCodec& ggml_block_codec();

}  // namespace vornek::train
