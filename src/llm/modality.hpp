#pragma once
// Modality: the kind of capability a usage record concerns. The chat models report Llm; a
// custom modality's own name travels beside it in the record that holds it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornek::llm {

enum class Modality : std::uint8_t {
  Llm,
  Embedding,
  ImageGen,
  AudioTts,
  AudioStt,
  Video,
  ThreeD,
  BackgroundRemoval,
  Custom,
};

//! The names JavaScript sees, which are the variant names themselves, in variant order.
inline constexpr std::array<std::string_view, 9> kModalityNames = {
    "Llm",   "Embedding", "ImageGen",          "AudioTts", "AudioStt",
    "Video", "ThreeD",    "BackgroundRemoval", "Custom"};

constexpr std::string_view modality_name(Modality modality) noexcept {
  return kModalityNames[static_cast<std::size_t>(modality)];
}

}  // namespace vornek::llm
