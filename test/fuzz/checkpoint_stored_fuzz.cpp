// Feeds arbitrary bytes to the reader of a stored checkpoint: a checkpoint store's row or key
// value, as MessagePack or (when that fails) as JSON text. A record that reads must encode as
// MessagePack, as the stores write it, and read back as the same record.

#include <cstddef>
#include <cstdint>
#include <span>

#include "persist/workflow_checkpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornek::persist;
  auto record = decode_stored_checkpoint(std::span(data, size));
  if (!record) {
    (void)record.error().message();
    return 0;
  }
  auto bytes = record->to_msgpack();
  if (!bytes) __builtin_trap();
  auto again = decode_stored_checkpoint(*bytes);
  if (!again || !(*again == *record)) __builtin_trap();
  return 0;
}
