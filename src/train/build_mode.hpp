#pragma once
// How a model builder treats the base weights, and the block formats a quantised LoRA base
// weight may take. Plain C++: the loader, the builders in the libtorch library and the tests
// name them alike.

#include <cstdint>
#include <string_view>

namespace vornek::train {

//! The GGML block format of a quantised base weight: blocks of 32 elements, of 256 for Q4_K.
enum class QuantKind : std::uint8_t { Q4_0, Q4_K, Q5_0, Q8_0 };

// Inline: the libtorch library, which links none of the engine, names them too.
constexpr std::string_view quant_kind_name(QuantKind kind) noexcept {
  switch (kind) {
    case QuantKind::Q4_0:
      return "Q4_0";
    case QuantKind::Q4_K:
      return "Q4_K";
    case QuantKind::Q5_0:
      return "Q5_0";
    case QuantKind::Q8_0:
      return "Q8_0";
  }
  return "Q4_0";
}

//! Elements per block: what a quantised row's length must be a multiple of.
constexpr std::int64_t quant_block_size(QuantKind kind) noexcept {
  return kind == QuantKind::Q4_K ? 256 : 32;
}

//! `Lora`: the base weights are read frozen and the targeted projections get LoRA factors.
//! `FullFineTune`: every weight becomes a trainable variable of the full-tuning store. `QLora`:
//! as `Lora`, with each targeted base weight kept block-quantised (the Llama builder only).
struct BuildMode {
  enum class Kind : std::uint8_t { Lora, FullFineTune, QLora };
  Kind kind = Kind::Lora;
  //! The block format of `QLora`; unused by the other two.
  QuantKind quant = QuantKind::Q4_0;

  static constexpr BuildMode lora() { return {}; }
  static constexpr BuildMode full_fine_tune() { return {Kind::FullFineTune, QuantKind::Q4_0}; }
  static constexpr BuildMode qlora(QuantKind quant) { return {Kind::QLora, quant}; }
};

}  // namespace vornek::train
