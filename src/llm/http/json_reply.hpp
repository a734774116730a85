#pragma once
// Reading JSON replies: a whole body as one JSON value, and the codec's failures as the model
// layer's errors.

#include <cstdint>
#include <expected>
#include <span>

#include "codec/fwd.hpp"

namespace vornek::llm {

class LlmError;

//! One JSON value from the bytes; after it only blanks (space, tab, line feed, carriage
//! return). A failure is a Serialization error with the reader's text, which ends with the
//! line and column of the fault.
std::expected<codec::JsonValue, LlmError> parse_json_value(std::span<const std::uint8_t> bytes);

//! A reader's failure as the Serialization error that carries its text.
LlmError serialization_error(const codec::CodecError& error);

}  // namespace vornek::llm
