// Feeds arbitrary bytes to the reader of a stored memory entry: a line of the JSON-lines file or
// the value of a server back-end's key, in either of its forms (object or seven-element array).
// An entry that reads must be storable again and read back as the same entry. A search then
// reads the entry's stored texts once more, its Zarn identifier and its SimHash text
// (search_prints): a SimHash text that reads must read the same from its 32 hex digits, and a
// query made of the entry's own prints must find it at distance 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory/search_prints.hpp"
#include "memory/stored_entry.hpp"

namespace fuzz_memory_entry {

using namespace vornek::memory;

void check_prints(const StoredEntry& entry) {
  const EntryPrints prints = prints_of(entry);
  if ((prints.flags & EntryPrints::kSimhashReads) != 0) {
    if (read_simhash128(simhash128_text(prints.simhash)) != prints.simhash) __builtin_trap();
  }
  const QueryPrints query{.has_zarn = entry.zarn.has_value() && !entry.zarn->empty(),
                          .zarn = entry.zarn ? mini128_simhash(*entry.zarn) : std::nullopt,
                          .simhash = prints.simhash,
                          .text_simhash = prints.text_simhash};
  const bool comparable = (prints.flags & EntryPrints::kZarnReads) != 0 ||
                          (prints.flags & EntryPrints::kSimhashReads) != 0 ||
                          (prints.flags & (EntryPrints::kHasZarn | EntryPrints::kHasSimhash)) == 0;
  const std::uint32_t distance = ScoreRules(query).distance(prints);
  if (comparable && distance != 0) __builtin_trap();
  if (distance > kFarthest) __builtin_trap();
}

}  // namespace fuzz_memory_entry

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
  fuzz_memory_entry::check_prints(*entry);
  return 0;
}
