// Feeds arbitrary text to the YAML reader of prompt files, as its callers do: well-formed UTF-8
// (a file's bytes are checked before they are parsed). None may crash, nest or expand beyond the
// reader's bounds; a file that reads must write as YAML and read back equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"
#include "prompts/prompt_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vornek::prompts::PromptFile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vornek::common::utf8_valid(text)) return 0;
  auto file = PromptFile::from_yaml(text);
  if (!file) {
    (void)file.error().message();
    return 0;
  }
  auto written = file->to_yaml();
  if (!written) __builtin_trap();
  auto back = PromptFile::from_yaml(*written);
  if (!back || *back != *file) __builtin_trap();
  return 0;
}
