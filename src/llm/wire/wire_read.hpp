#pragma once
// What the readers of provider replies share: their result type, and the view of a reply body's
// bytes as the JSON text the codec reads.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "codec/error.hpp"
#include "codec/text_reader.hpp"

namespace vornek::llm::wire {

//! A decoded record, or the codec's failure, whose message ends with " at line L column C".
template <class T>
using WireRead = std::expected<T, codec::CodecError>;

//! How reply text is read: vendors nest what they add as deep as they like, so a key the records
//! do not declare is skipped whatever its depth; what the records read still stops at 127 levels.
inline constexpr codec::ReadOptions kWireRead{.skipped_depth = codec::SkippedDepth::Unbounded};

//! The body's bytes as text, unchanged: the reader itself rejects bytes that are not UTF-8
//! where it reads a string.
inline std::string_view body_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace vornek::llm::wire
