/*
 * Parses a training device name with an optional index, ignoring surrounding white space and ASCII
 * case. Only "cpu" yields a device; every other text ends in an invalid-input error. A well-formed
 * cuda or metal request is told that support is unavailable, while a bad index or an unknown name
 * gets a message of its own.
 */
#include "manager/training_device.hpp"

#include <fmt/format.h>

#include <string>

#include "common/ascii_case.hpp"
#include "common/white_space.hpp"

namespace vornek::manager {

namespace {

// An unsigned 64-bit decimal: an optional "+", then at least one digit. A failure says why in one
// of three fixed texts, which the error message repeats; characters are taken in order, so the
// first offending one decides which.
std::expected<std::uint64_t, std::string_view> parse_device_index(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Just one sign is dropped, so "++1" fails on its second "+", and a lone "+" is reported as an
  // invalid digit, not as an empty string.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // 18446744073709551615 is the largest value accepted; one more overflows when its last digit
    // is added. Twenty nines followed by "x" are reported as too large, since the "x" is never
    // reached.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::unexpected("number too large to fit in target type");
  }
  return value;
}

}  // namespace

std::expected<TrainingDevice, llm::LlmError> parse_training_device(std::string_view input) {
  const std::string wanted = common::ascii_lowered(common::trim_unicode_white_space(input));
  if (wanted == "cpu") return TrainingDevice::Cpu;

  const std::string_view whole = wanted;
  const std::size_t colon = whole.find(':');
  // Without a colon this is the whole text, and the index stays 0, so plain "cuda" is reported as
  // cuda:0.
  const std::string_view name = whole.substr(0, colon);
  std::uint64_t index = 0;
  if (colon != std::string_view::npos) {
    const std::string_view index_text = whole.substr(colon + 1);
    // The index is checked before the name, so "tpu:x" fails for its index, not as an unknown
    // device. The split is at the first colon, which makes "cuda:1:2" fail on the index "1:2".
    auto parsed = parse_device_index(index_text);
    if (!parsed) {
      return std::unexpected(llm::LlmError::invalid_input(
          fmt::format("training device '{}' has non-numeric index '{}': {}", input, index_text,
                      parsed.error())));
    }
    index = *parsed;
  }
  if (name == "cuda")
    return std::unexpected(llm::LlmError::invalid_input(
        fmt::format("cuda:{} unavailable: {}", index, kNoCudaSupport)));
  if (name == "metal")
    return std::unexpected(llm::LlmError::invalid_input(
        fmt::format("metal:{} unavailable: {}", index, kNoMetalSupport)));
  return std::unexpected(llm::LlmError::invalid_input(
      fmt::format("unknown training device '{}' (want one of: cpu, cuda[:N], metal[:N])", name)));
}

}  // namespace vornek::manager
