// Feeds arbitrary bytes to the snapshot's JSON reader. A snapshot that reads must write out in
// both encodings, and each encoding must read back to an equal snapshot.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/workflow_snapshot.hpp"

using vornek::core::WorkflowSnapshot;

static void check_round_trips(const WorkflowSnapshot& snapshot) {
  auto text = snapshot.to_json();
  if (!text) __builtin_trap();
  auto from_text = WorkflowSnapshot::from_json(*text);
  if (!from_text || !(*from_text == snapshot)) __builtin_trap();

  auto bytes = snapshot.to_msgpack();
  if (!bytes) __builtin_trap();
  auto from_bytes = WorkflowSnapshot::from_msgpack(*bytes);
  if (!from_bytes || !(*from_bytes == snapshot)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot =
      WorkflowSnapshot::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (snapshot)
    check_round_trips(*snapshot);
  else
    (void)snapshot.error().message();
  return 0;
}
