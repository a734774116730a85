#include "controlplane/assignment.hpp"

#include <array>
#include <utility>

#include "common/try.hpp"

namespace vornek::controlplane {

namespace {

using codec::CompactError;
using codec::CompactRead;
using codec::CompactReader;

constexpr std::array<std::string_view, 2> kEffectNames = {"NoSchedule", "PreferNoSchedule"};

CompactRead<std::string> read_wire_text(CompactReader& r) {
  return r.string();
}

CompactRead<std::vector<std::uint8_t>> read_wire_bytes(CompactReader& r) {
  auto view = r.bytes();
  if (!view) return std::unexpected(std::move(view.error()));
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

CompactRead<ResourceHintWire> read_resource_hint(CompactReader& r) {
  ResourceHintWire out;
  VORNEK_TRY_ASSIGN(out.vram_mb, r.option<std::uint64_t>([](auto& in) { return in.varint64(); }));
  VORNEK_TRY_ASSIGN(out.cpu_cores, r.option<float>([](auto& in) { return in.f32(); }));
  VORNEK_TRY_ASSIGN(out.expected_seconds,
                    r.option<std::uint32_t>([](auto& in) { return in.varint32(); }));
  return out;
}

CompactRead<NodeSelectorWire> read_selector(CompactReader& r) {
  NodeSelectorWire out;
  VORNEK_TRY_ASSIGN(out.required, r.list<std::string>(read_wire_text));
  VORNEK_TRY_ASSIGN(out.forbidden, r.list<std::string>(read_wire_text));
  VORNEK_TRY_ASSIGN(out.preferred, r.list<std::string>(read_wire_text));
  return out;
}

CompactRead<TolerationSpecWire> read_toleration(CompactReader& r) {
  TolerationSpecWire out;
  VORNEK_TRY_ASSIGN(out.key, r.string());
  VORNEK_TRY_ASSIGN(out.value, r.option<std::string>(read_wire_text));
  std::uint32_t effect = 0;
  VORNEK_TRY_ASSIGN(effect, r.varint32());
  if (effect >= kEffectNames.size())
    return std::unexpected(CompactError::unknown_variant(effect, "TolerationEffect"));
  out.effect = static_cast<TolerationEffect>(effect);
  return out;
}

// The fields strictly in their order, nested records in place.
CompactRead<Assignment> read_assignment_fields(CompactReader& r) {
  Assignment out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.run_id, r.uuid());
  VORNEK_TRY_ASSIGN(out.parent_run_id, r.option<common::Uuid>([](auto& in) { return in.uuid(); }));
  VORNEK_TRY_ASSIGN(out.workflow_name, r.string());
  VORNEK_TRY_ASSIGN(out.workflow_version,
                    r.option<std::uint32_t>([](auto& in) { return in.varint32(); }));
  VORNEK_TRY_ASSIGN(out.input_json, read_wire_bytes(r));
  VORNEK_TRY_ASSIGN(out.deadline_ms,
                    r.option<std::uint64_t>([](auto& in) { return in.varint64(); }));
  VORNEK_TRY_ASSIGN(out.attempt, r.varint32());
  VORNEK_TRY_ASSIGN(out.resource_hint, r.option<ResourceHintWire>(read_resource_hint));
  VORNEK_TRY_ASSIGN(out.priority, r.byte());
  VORNEK_TRY_ASSIGN(out.selector, read_selector(r));
  VORNEK_TRY_ASSIGN(out.tolerations, r.list<TolerationSpecWire>(read_toleration));
  return out;
}

}  // namespace

std::string_view toleration_effect_name(TolerationEffect effect) {
  return kEffectNames[static_cast<std::size_t>(effect)];
}

CompactRead<Decoded<Assignment>> read_assignment(std::span<const std::uint8_t> frame,
                                                 std::size_t at) {
  CompactReader r(frame, at);
  auto record = read_assignment_fields(r);
  if (!record) return std::unexpected(std::move(record.error()));
  return Decoded<Assignment>{std::move(*record), r.position()};
}

CompactRead<Decoded<Offer>> read_offer(std::span<const std::uint8_t> payload) {
  CompactReader r(payload);
  Offer out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.assignment, read_assignment_fields(r));
  return Decoded<Offer>{std::move(out), r.position()};
}

}  // namespace vornek::controlplane
