// Feeds arbitrary bytes to every reader of what a control plane sends: the envelope message, the
// session's server frames and the answers of the client's calls. No reader may crash or
// allocate from a count the bytes cannot back, and no decode may hold more than its input's
// bound at its peak (allocation_meter.hpp). Whatever reads must write back to bytes that read as
// the same record, byte for byte, and a KeyResponse's debug text must not depend on its key.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "allocation_meter.hpp"
#include "controlplane/envelope.hpp"
#include "controlplane/frames.hpp"
#include "controlplane/records.hpp"

namespace {

using namespace vornek::controlplane;
using Bytes = std::vector<std::uint8_t>;

using vornek::fuzz::metered;

// Writing what was read from `original` bytes, reading it and writing again gives the same bytes
// (a NaN stays the same NaN this way, where comparing the records would not). Only an encoding
// shorter than the original may fail, with TooLarge: its budget is smaller.
template <class Encode, class Decode>
void check_round_trip(std::size_t original, const Bytes& written, Encode&& encode,
                      Decode&& decode) {
  auto again =
      metered(written.size(), [&] { return decode(std::span<const std::uint8_t>(written)); });
  if (!again) {
    if (!vornek::fuzz::budget_explains(again.error(), written.size(), original)) __builtin_trap();
    return;
  }
  if (encode(*again) != written) __builtin_trap();
}

void check_server_frame(std::span<const std::uint8_t> input) {
  auto frame = metered(input.size(), [&] { return decode_server_frame(input); });
  if (!frame) {
    (void)frame.error().message();
    return;
  }
  // The key has no part in the text: any other key gives the same.
  if (const auto* key = std::get_if<KeyResponseFrame>(&*frame); key && key->key) {
    KeyResponseFrame other = *key;
    other.key = "k";
    if (debug_string(*frame) != debug_string(ServerToWorker(other))) __builtin_trap();
  } else {
    (void)debug_string(*frame);
  }
  check_round_trip(
      input.size(), encode_frame(*frame), [](const ServerToWorker& f) { return encode_frame(f); },
      [](std::span<const std::uint8_t> b) { return decode_server_frame(b); });
}

void check_worker_frame(std::span<const std::uint8_t> input) {
  auto frame = metered(input.size(), [&] { return decode_worker_frame(input); });
  if (!frame) return;
  check_round_trip(
      input.size(), encode_frame(*frame), [](const WorkerToServer& f) { return encode_frame(f); },
      [](std::span<const std::uint8_t> b) { return decode_worker_frame(b); });
}

template <class Record>
void check_record(std::span<const std::uint8_t> input) {
  auto record = metered(input.size(), [&] { return from_compact<Record>(input); });
  if (!record) return;
  check_round_trip(
      input.size(), to_compact(*record), [](const Record& r) { return to_compact(r); },
      [](std::span<const std::uint8_t> b) { return from_compact<Record>(b); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto payload = unwrap_payload(input)) {
    // The payload is a view into the message, never past its end.
    if (!payload->empty() &&
        (payload->data() < data || payload->data() + payload->size() > data + size))
      __builtin_trap();
    check_server_frame(*payload);
  }
  check_server_frame(input);
  check_worker_frame(input);
  check_record<RunInfoWire>(input);
  check_record<ListWorkersResponse>(input);
  check_record<RunEventWire>(input);
  check_record<SubmitWorkflowRequest>(input);
  return 0;
}
