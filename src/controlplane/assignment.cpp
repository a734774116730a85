/*
 * Decodes an assignment or an offer from its compact bytes and returns with the record the
 * position where its reading stopped, so a caller can tell whether bytes follow it.
 */
#include "controlplane/assignment.hpp"

#include <utility>

#include "controlplane/wire_fields.hpp"

namespace vornek::controlplane {

std::string_view toleration_effect_name(TolerationEffect effect) {
  // The enumerator is the index, so the table must keep the enum's order: PreferNoSchedule reads
  // entry 1.
  return kTolerationEffectNames[static_cast<std::size_t>(effect)];
}

namespace {

template <class Record>
codec::CompactRead<Decoded<Record>> decode_with_end(codec::CompactReader r) {
  auto record = codec::decode_compact<Record>(r);
  if (!record) return std::unexpected(std::move(record.error()));
  return Decoded<Record>{std::move(*record), r.position()};
}

}  // namespace

codec::CompactRead<Decoded<Assignment>> read_assignment(std::span<const std::uint8_t> frame,
                                                        std::size_t at) {
  return decode_with_end<Assignment>(codec::CompactReader(frame, at));
}

codec::CompactRead<Decoded<Offer>> read_offer(std::span<const std::uint8_t> payload) {
  return decode_with_end<Offer>(codec::CompactReader(payload));
}

}  // namespace vornek::controlplane
