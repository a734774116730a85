// Feeds arbitrary bytes to the reader of a stored memory entry: a line of the JSON-lines file or
// the value of a server back-end's key, in either of its forms (object or seven-element array).
// An entry that reads must be storable again and read back as the same entry.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory/stored_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornek::memory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = entry_from_json(text);
  if (!entry) {
    (void)entry.error().message();
    return 0;
  }
  // What the reader accepted nests no deeper than it reads, so the back-ends store it.
  auto stored = stored_text_of(*entry);
  if (!stored) __builtin_trap();
  auto again = entry_from_json(*stored);
  if (!again || !(*again == *entry)) __builtin_trap();
  return 0;
}
