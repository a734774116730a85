// Feeds arbitrary bytes to the control-plane assignment reader, as an assignment frame and as an
// offer frame. The reader must neither crash nor allocate from a count the bytes cannot back,
// nor hold more than its input's bound at its peak (allocation_meter.hpp). A record that reads
// must read the same again from exactly the bytes it took, and fail with the unexpected end when
// the last of them is missing. Fewer bytes have a smaller budget: where they are fewer than the
// input, TooLarge may come instead.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "allocation_meter.hpp"
#include "controlplane/assignment.hpp"

namespace {

using vornek::codec::CompactError;
using vornek::controlplane::Assignment;
using vornek::controlplane::Decoded;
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

auto assignment_of(std::span<const std::uint8_t> frame, std::size_t at = 0) {
  return vornek::fuzz::metered(frame.size(), [&] { return read_assignment(frame, at); });
}

bool too_large(const vornek::codec::CompactRead<Decoded<Assignment>>& read) {
  return !read && read.error().kind() == CompactError::Kind::TooLarge;
}

void check_assignment(std::span<const std::uint8_t> input) {
  auto read = assignment_of(input);
  if (!read) {
    (void)read.error().message();
    return;
  }
  if (read->end == 0 || read->end > input.size()) __builtin_trap();
  auto again = assignment_of(input.first(read->end));
  if (!again && vornek::fuzz::budget_explains(again.error(), read->end, input.size())) return;
  if (!again || again->end != read->end || !same(again->value, read->value)) __builtin_trap();
  auto cut = assignment_of(input.first(read->end - 1));
  if (cut || (cut.error().kind() != CompactError::Kind::UnexpectedEnd && !too_large(cut)))
    __builtin_trap();
}

// The offer frame is an envelope varint, then the record as the assignment frame holds it.
void check_offer(std::span<const std::uint8_t> input) {
  auto offer = vornek::fuzz::metered(input.size(), [&] { return read_offer(input); });
  vornek::codec::CompactReader envelope_reader(input);
  auto envelope = envelope_reader.varint32();
  if (!envelope) {
    if (offer) __builtin_trap();
    return;
  }
  auto inner = assignment_of(input, envelope_reader.position());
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
