#include "llm/device.hpp"

#include <cstddef>
#include <optional>

#include "common/ascii_case.hpp"
#include "common/white_space.hpp"

namespace vornek::llm {

namespace {

// An unsigned decimal: an optional "+", then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

LlmError unknown_device(std::string_view text) {
  return LlmError::invalid_input("unknown device \"" + std::string(text) +
                                 "\": expected cpu, cuda, metal, vulkan, or rocm");
}

LlmError invalid_index(std::string_view text) {
  return LlmError::invalid_input("invalid device index in \"" + std::string(text) +
                                 "\": expected a non-negative integer");
}

}  // namespace

std::expected<Device, LlmError> Device::parse(std::string_view input) {
  const std::string_view text = common::trim_unicode_white_space(input);

  const std::string_view prefix = text.substr(0, 7);
  if (prefix == "remote:" || prefix == "Remote:" || prefix == "REMOTE:") {
    if (text.size() == 7)
      return std::unexpected(
          LlmError::invalid_input("remote device requires an endpoint URL: \"remote:<url>\""));
    return RemoteDevice{std::string(text.substr(7))};
  }

  const std::string lowered = common::ascii_lowered(text);
  const std::string_view name_and_index = lowered;
  if (const auto colon = name_and_index.find(':'); colon != std::string_view::npos) {
    const std::string_view name = name_and_index.substr(0, colon);
    const std::optional<std::uint64_t> index = parse_index(name_and_index.substr(colon + 1));
    if (!index) return std::unexpected(invalid_index(text));
    if (name == "cuda") return CudaDevice{*index};
    if (name == "rocm") return RocmDevice{*index};
    if (name == "vulkan") return VulkanDevice{*index};
    return std::unexpected(unknown_device(text));
  }
  if (lowered == "cpu") return CpuDevice{};
  if (lowered == "cuda") return CudaDevice{0};
  if (lowered == "rocm") return RocmDevice{0};
  if (lowered == "metal") return MetalDevice{};
  if (lowered == "vulkan") return VulkanDevice{0};
  return std::unexpected(unknown_device(text));
}

}  // namespace vornek::llm
