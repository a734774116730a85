// Feeds arbitrary bytes to the strict base64 decoder (image data in chat messages, the bytes a
// content store hands back) and checks what it answers. None may crash, and:
// - a text it accepts is the canonical encoding of what it decodes to: encoding the bytes gives
//   the text back, so no two texts decode to the same bytes;
// - the input's bytes, encoded, decode back to themselves;
// - a refusal is one of the four descriptions, and an offset it names lies inside the text and
//   holds the byte it names.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace fuzz_base64 {

[[noreturn]] void broken() {
  __builtin_trap();
}

// The number that `text` starts with, and the rest after it; none when it starts with none.
bool read_number(std::string_view& text, std::size_t& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "{prefix}{byte}, offset {offset}." naming a byte the text holds at that offset.
bool names_a_byte(std::string_view message, std::string_view prefix, std::string_view text) {
  if (!message.starts_with(prefix)) return false;
  message.remove_prefix(prefix.size());
  std::size_t byte = 0;
  std::size_t offset = 0;
  if (!read_number(message, byte) || !message.starts_with(", offset ")) return false;
  message.remove_prefix(9);
  if (!read_number(message, offset) || message != ".") return false;
  return offset < text.size() && static_cast<unsigned char>(text[offset]) == byte;
}

void check_refusal(std::string_view message, std::string_view text) {
  if (message == "Invalid padding") return;
  if (message == "Invalid input length: " + std::to_string(text.size())) return;
  if (names_a_byte(message, "Invalid symbol ", text)) return;
  if (names_a_byte(message, "Invalid last symbol ", text)) return;
  broken();
}

void run(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = vornek::common::base64_decode(text);
  if (decoded) {
    if (vornek::common::base64_encode(*decoded) != text) broken();
  } else {
    check_refusal(decoded.error(), text);
  }
  const std::string encoded = vornek::common::base64_encode(std::span(data, size));
  auto back = vornek::common::base64_decode(encoded);
  if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) broken();
}

}  // namespace fuzz_base64

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_base64::run(data, size);
  return 0;
}
