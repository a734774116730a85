// Feeds arbitrary bytes to the snapshot's MessagePack reader. A snapshot that reads must write
// out as MessagePack and read back to an equal snapshot; its JSON form must read back too unless
// the writer refused it for nesting deeper than the JSON reader takes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/workflow_snapshot.hpp"

using vornek::core::WorkflowSnapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = WorkflowSnapshot::from_msgpack(std::span(data, size));
  if (!snapshot) {
    (void)snapshot.error().message();
    return 0;
  }
  auto bytes = snapshot->to_msgpack();
  if (!bytes) __builtin_trap();
  auto from_bytes = WorkflowSnapshot::from_msgpack(*bytes);
  if (!from_bytes || !(*from_bytes == *snapshot)) __builtin_trap();

  if (auto text = snapshot->to_json()) {
    auto from_text = WorkflowSnapshot::from_json(*text);
    if (!from_text || !(*from_text == *snapshot)) __builtin_trap();
  }
  return 0;
}
