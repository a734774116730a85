#include "llm/device.hpp"

#include <cstddef>
#include <optional>

namespace vornek::llm {

namespace {

// Unicode's White_Space characters: a fixed set of 25.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence text[at, at + length), or none.
std::optional<char32_t> decode_at(std::string_view text, std::size_t at, std::size_t length) {
  if (at + length > text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t expected = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    expected = 1;
    c = lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    expected = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    expected = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    expected = 4;
    c = lead & 0x07;
  }
  if (expected != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return c;
}

// Only the white space characters are looked at; any other byte, well-formed or not, stops
// the trimming.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    bool trimmed = false;
    for (std::size_t length = 1; length <= 3 && !trimmed; ++length) {
      const auto c = decode_at(text, 0, length);
      if (c && is_white_space(*c)) {
        text.remove_prefix(length);
        trimmed = true;
      }
    }
    if (!trimmed) break;
  }
  while (!text.empty()) {
    bool trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size() && !trimmed; ++length) {
      const auto c = decode_at(text, text.size() - length, length);
      if (c && is_white_space(*c)) {
        text.remove_suffix(length);
        trimmed = true;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  const std::string_view text = trim_white_space(input);

  const std::string_view prefix = text.substr(0, 7);
  if (prefix == "remote:" || prefix == "Remote:" || prefix == "REMOTE:") {
    if (text.size() == 7)
      return std::unexpected(
          LlmError::invalid_input("remote device requires an endpoint URL: \"remote:<url>\""));
    return RemoteDevice{std::string(text.substr(7))};
  }

  const std::string lowered = lower_ascii(text);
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
