/*
 * Compares a trimmed, lowercased copy of the text with the known names, and quotes the trimmed
 * original in messages. Only "cpu" yields a device; the other branches return an error text.
 */
#include "manager/dataset_device.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "common/ascii_case.hpp"
#include "common/white_space.hpp"
#include "manager/training_device.hpp"

namespace vornek::manager {

namespace {

// An unsigned decimal that fits 64 bits, one leading "+" allowed.
bool is_dataset_device_index(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed first; "++1" still fails, as does "-1"
  // for an unsigned value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests count: "1x" parses without error but stops before the x, while 2^64 uses up its
  // digits and reports out of range.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::expected<tensor::Device, std::string> parse_dataset_device(std::string_view input) {
  const std::string_view trimmed = common::trim_unicode_white_space(input);
  const std::string wanted = common::ascii_lowered(trimmed);
  if (wanted == "cpu") return tensor::Device::cpu();
  if (wanted == "cuda")
    return std::unexpected(fmt::format("failed to open cuda:0: {}", kNoCudaSupport));
  if (wanted == "metal")
    return std::unexpected(fmt::format("failed to open metal:0: {}", kNoMetalSupport));
  constexpr std::string_view kCudaPrefix = "cuda:";
  if (wanted.starts_with(kCudaPrefix)) {
    // The index is judged first, so "cuda:" and "cuda:x" are invalid, whereas "cuda:3" is well
    // formed but cannot be opened.
    if (!is_dataset_device_index(std::string_view(wanted).substr(kCudaPrefix.size())))
      return std::unexpected(fmt::format("invalid CUDA device {}: expected 'cuda:N'", trimmed));
    return std::unexpected(
        fmt::format("failed to open CUDA device {}: {}", trimmed, kNoCudaSupport));
  }
  return std::unexpected(
      fmt::format("unrecognized device {}: expected 'cpu', 'cuda', 'cuda:N', or 'metal'", trimmed));
}

}  // namespace vornek::manager
