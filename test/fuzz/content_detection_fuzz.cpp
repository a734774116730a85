// Feeds arbitrary bytes to content-kind detection, as the content stores run it on content that
// callers and downloads hand them: every file signature's test of the first bytes (the zip, PE
// and OLE ones walk offsets that the bytes give), and the whole detection with a file name
// taken from the input. None may read outside the bytes; detection gives the same answer twice.
//
// The first byte is the length of the file name that follows it; the rest is the content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "llm/content/content_detection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornek::llm;
  if (size == 0) return 0;
  const std::size_t name_size = std::min<std::size_t>(data[0], size - 1);
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, name_size);
  const std::span<const std::uint8_t> content(data + 1 + name_size, size - 1 - name_size);

  for (const ContentSignature& signature : content_signatures()) (void)signature.matches(content);
  const ContentSignature* matched = match_content_signature(content);
  if (matched != nullptr && !matched->matches(content)) __builtin_trap();

  const DetectedContent detected = detect_content_type(content, std::nullopt, name);
  if (detect_content_type(content, std::nullopt, name) != detected) __builtin_trap();
  (void)detect_content_type(content, name, std::nullopt);
  return 0;
}
