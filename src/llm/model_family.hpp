#pragma once
// The llama family's vocabulary, shared by the inference engine and the trainer: the
// architectures and the feed-forward activations that config.json names.

#include <cstdint>

namespace vornek::llm {

//! The architectures, in the order of ModelArchConfig's alternatives (its arch() is the index).
enum class ModelArch : std::uint8_t { Llama, Qwen2, Mistral };

//! "Llama", "Qwen2" or "Mistral", as the engine's load log names them.
constexpr const char* arch_name(ModelArch arch) noexcept {
  switch (arch) {
    case ModelArch::Qwen2:
      return "Qwen2";
    case ModelArch::Mistral:
      return "Mistral";
    case ModelArch::Llama:
      break;
  }
  return "Llama";
}

//! The feed-forward activation `hidden_act` names; Elu and LeakyRelu take a parameter (alpha,
//! negative slope).
enum class Activation : std::uint8_t {
  Gelu,
  NewGelu,
  Relu,
  Relu2,
  Relu6,
  Silu,
  Sigmoid,
  HardSigmoid,
  Swiglu,
  Swish,
  Mish,
  HardSwish,
  Elu,
  LeakyRelu,
  GeluPytorchTanh,
};

}  // namespace vornek::llm
