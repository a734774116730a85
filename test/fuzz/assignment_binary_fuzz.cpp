// Feeds arbitrary bytes to the control-plane assignment reader, as an assignment frame and as an
// offer frame. The reader must neither crash nor allocate from a count the bytes cannot back. A
// record that reads must read the same again from exactly the bytes it took, and fail with the
// unexpected end when the last of them is missing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "controlplane/assignment.hpp"

namespace {

using vornek::codec::CompactError;
using vornek::controlplane::Assignment;
using vornek::controlplane::read_assignment;
using vornek::controlplane::read_offer;

// Equal records, a NaN core count being equal to the same NaN.
bool same(Assignment a, Assignment b) {
  auto bits = [](Assignment& x) -> std::uint64_t {
    if (!x.resource_hint || !x.resource_hint->cpu_cores) return 1ull << 32;
    std::uint32_t out = std::bit_cast<std::uint32_t>(*x.resource_hint->cpu_cores);
    x.resource_hint->cpu_cores = 0.0f;
    return out;
  };
  return bits(a) == bits(b) && a == b;
}

void check_assignment(std::span<const std::uint8_t> input) {
  auto read = read_assignment(input);
  if (!read) {
    (void)read.error().message();
    return;
  }
  if (read->end == 0 || read->end > input.size()) __builtin_trap();
  auto again = read_assignment(input.first(read->end));
  if (!again || again->end != read->end || !same(again->value, read->value)) __builtin_trap();
  auto cut = read_assignment(input.first(read->end - 1));
  if (cut || cut.error().kind() != CompactError::Kind::UnexpectedEnd) __builtin_trap();
}

// The offer frame is an envelope varint, then the record as the assignment frame holds it.
void check_offer(std::span<const std::uint8_t> input) {
  auto offer = read_offer(input);
  vornek::codec::CompactReader envelope_reader(input);
  auto envelope = envelope_reader.varint32();
  if (!envelope) {
    if (offer) __builtin_trap();
    return;
  }
  auto inner = read_assignment(input, envelope_reader.position());
  if (offer.has_value() != inner.has_value()) __builtin_trap();
  if (offer && (offer->end != inner->end || offer->value.envelope_version != *envelope ||
                !same(offer->value.assignment, inner->value)))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_assignment(input);
  check_offer(input);
  return 0;
}
