/*
 * Encodes and decodes the session frames of both directions and renders the control plane's frames
 * as text. The field lists below drive the compact codec: their order is the byte layout, so both
 * peers must agree on it, and a swapped pair of fields changes the format even though the structs
 * stay the same. Hooks beside them cover the enumeration, the two frame variants and the decline
 * reason, which a plain field list cannot express. Decoding reads the variant's index first and
 * then that variant's record; the debugging form visits the decoded variant and never touches the
 * bytes.
 */
#include "controlplane/frames.hpp"

#include <string_view>
#include <utility>

#include "codec/float_text.hpp"
#include "common/debug_quote.hpp"
#include "common/debug_struct.hpp"
#include "common/try.hpp"
#include "controlplane/wire_fields.hpp"

namespace vornek::controlplane {

// ---- the frames' fields in wire order ----

VORNEK_COMPACT_FIELDS(TaintWire, r.key, r.value, r.effect)
VORNEK_COMPACT_FIELDS(DescriptorWire, r.name, r.capability, r.text_a, r.text_b, r.amount, r.ratio,
                      r.count, r.list_a, r.list_b, r.number, r.text_c, r.option_a, r.option_b,
                      r.option_c, r.option_d)

VORNEK_COMPACT_FIELDS(HelloFrame, r.envelope_version, r.node_id, r.capabilities, r.tags,
                      r.admission, r.supported_envelope_versions, r.extra_map, r.taints,
                      r.descriptors, r.place)
VORNEK_COMPACT_FIELDS(HeartbeatFrame, r.envelope_version, r.in_flight, r.reserved_count,
                      r.reserved_counter, r.reserved_load, r.load)
VORNEK_COMPACT_FIELDS(AssignmentResultFrame, r.envelope_version, r.run_id, r.output_json, r.outcome,
                      r.error)
VORNEK_COMPACT_FIELDS(OfferDecisionFrame, r.envelope_version, r.run_id, r.decline)
VORNEK_COMPACT_FIELDS(KeyRequestFrame, r.envelope_version, r.request_id, r.provider)

VORNEK_COMPACT_FIELDS(WelcomeFrame, r.envelope_version, r.session_id, r.negotiated_envelope_version)
VORNEK_COMPACT_FIELDS(CancelFrame, r.envelope_version, r.run_id)
VORNEK_COMPACT_FIELDS(DrainFrame, r.envelope_version, r.immediate)
VORNEK_COMPACT_FIELDS(RejectFrame, r.reason)
VORNEK_COMPACT_FIELDS(InputResponseFrame, r.envelope_version, r.run_id, r.request_id,
                      r.response_json)
VORNEK_COMPACT_FIELDS(KeyResponseFrame, r.envelope_version, r.request_id, r.key, r.ttl_secs,
                      r.version)

//! The one enumeration whose index travels as a byte.
constexpr codec::CompactEnum codec_compact_enum(std::type_identity<RunOutcome>) {
  // The 3 matches the enumerators of RunOutcome, Completed to Cancelled with indices 0 to 2, and
  // has to follow any change to them.
  return {"RunOutcome", 3, true};
}

// WorkerToServer is only an alias of a std::variant and carries no name of its own, so this hook
// supplies one. The type_identity argument selects the overload by type, without a frame having to
// be built.
constexpr std::string_view codec_compact_sum(std::type_identity<WorkerToServer>) {
  return "WorkerToServer";
}
constexpr std::string_view codec_compact_sum(std::type_identity<ServerToWorker>) {
  return "ServerToWorker";
}

// A decline is its reason's index, and a text after the fourth reason alone.
inline void codec_compact_write(codec::CompactWriter& w, const DeclineReason& d) {
  w.varint(d.index);
  // Index 3 writes a string even when no text is set, because the reader always expects one there
  // and would otherwise take the following bytes for it. A text set beside another index is not
  // sent.
  if (d.index == 3) w.string(d.text.value_or(""));
}

inline codec::CompactRead<void> codec_compact_read(codec::CompactReader& r, DeclineReason& out) {
  VORNEK_TRY_VALUE(index, r.varint32());
  // The range is tested on the full 32-bit value, before the cast to a byte below: an index of 256
  // would narrow to 0 and pass for the first reason.
  if (*index > 3)
    return std::unexpected(codec::CompactError::unknown_variant(*index, "DeclineReason"));
  // The whole value is replaced, so a text that was in out before does not survive beside an index
  // without one.
  out = DeclineReason{static_cast<std::uint8_t>(*index), std::nullopt};
  if (*index == 3) VORNEK_TRY_ASSIGN(out.text, r.string());
  return {};
}

namespace {

using codec::CompactRead;
using codec::CompactReader;

// The frames from the control plane read in the same reader as their index, but for the offer:
// its record is read as a message of its own, under the budget of the bytes after the index.
CompactRead<ServerToWorker> read_server_frame(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  VORNEK_TRY_VALUE(index, r.varint32());
  // Index 2 is Offer, counting Welcome as 0 and Assignment as 1. The number is tied to the order
  // of ServerToWorker and has to move with it.
  if (*index != 2) {
    ServerToWorker frame;
    // The index is already consumed, so it is passed along and the same reader goes on with the
    // record behind it.
    if (auto step = codec::read_compact_variant(r, frame, *index); !step)
      return std::unexpected(std::move(step.error()));
    return frame;
  }
  // position() is the count of bytes the index took, 1 for the usual one-byte form, so the offer's
  // own reader starts at the first byte of its record.
  VORNEK_TRY_VALUE(offer, read_offer(bytes.subspan(r.position())));
  return ServerToWorker(std::move(offer->value));
}

// ---- debugging form ----

std::string num(std::uint64_t value) {
  // Takes the widest unsigned type, so that one function serves the 32-bit versions and the 64-bit
  // lifetimes, and can be handed to opt as it is.
  return std::to_string(value);
}

// Shows an optional as None or Some(...), calling show on a present value only: a ttl_secs of 60
// with num becomes Some(60).
template <class T, class Show>
std::string opt(const std::optional<T>& value, Show&& show) {
  if (!value) return "None";
  return "Some(" + show(*value) + ")";
}

// A plain function over std::string, so that it can be passed to opt for optional texts.
std::string quoted(const std::string& text) {
  return common::debug_quote(text);
}
std::string uuid_text(const common::Uuid& id) {
  return id.to_string();
}

// Each entry is quoted on its own, so a comma inside an entry cannot be mistaken for the separator
// between two.
std::string text_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::debug_quote(list[i]);
  }
  return out + "]";
}

// cpu_cores is a float and goes through the codec's float text; std::to_string would show 0.5 as
// 0.500000.
std::string hint_text(const ResourceHintWire& h) {
  return common::DebugStruct("ResourceHintWire")
      .field("vram_mb", opt(h.vram_mb, num))
      .field("cpu_cores", opt(h.cpu_cores, [](float v) { return codec::format_f32(v); }))
      .field("expected_seconds", opt(h.expected_seconds, num))
      .finish(common::DebugLayout::OneLine);
}

// Shared by the Assignment and Offer frames, so both show an assignment alike. The tolerations are
// put together first, since they are a list of records and the field call takes finished text.
std::string assignment_text(const Assignment& a) {
  std::string tolerations = "[";
  for (std::size_t i = 0; i < a.tolerations.size(); ++i) {
    const auto& t = a.tolerations[i];
    if (i > 0) tolerations += ", ";
    tolerations += common::DebugStruct("TolerationSpecWire")
                       .field("key", quoted(t.key))
                       .field("value", opt(t.value, quoted))
                       .field("effect", std::string(toleration_effect_name(t.effect)))
                       .finish(common::DebugLayout::OneLine);
  }
  tolerations += "]";
  // input_json is held as bytes and copied into a string for quoting. It is shown in full, so the
  // result grows with the run's input.
  return common::DebugStruct("Assignment")
      .field("envelope_version", num(a.envelope_version))
      .field("run_id", uuid_text(a.run_id))
      .field("parent_run_id", opt(a.parent_run_id, uuid_text))
      .field("workflow_name", quoted(a.workflow_name))
      .field("workflow_version", opt(a.workflow_version, num))
      .field("input_json", quoted(std::string(a.input_json.begin(), a.input_json.end())))
      .field("deadline_ms", opt(a.deadline_ms, num))
      .field("attempt", num(a.attempt))
      .field("resource_hint", opt(a.resource_hint, hint_text))
      .field("priority", num(a.priority))
      .field("selector", common::DebugStruct("NodeSelectorWire")
                             .field("required", text_list(a.selector.required))
                             .field("forbidden", text_list(a.selector.forbidden))
                             .field("preferred", text_list(a.selector.preferred))
                             .finish(common::DebugLayout::OneLine))
      .field("tolerations", tolerations)
      .finish(common::DebugLayout::OneLine);
}

// Puts the variant's name around its record's text. The two names can differ, as in
// Cancel(CancelInstruction { ... }).
std::string wrapped(std::string_view variant, std::string record) {
  std::string out(variant);
  out += "(";
  out += record;
  out += ")";
  return out;
}

// The visitor behind debug_string, with one overload for each alternative of ServerToWorker. There
// is no fallback, so a new frame does not compile until its text is written here, which also
// forces a decision on what may be shown.
struct Describe {
  std::string operator()(const WelcomeFrame& f) const {
    return wrapped("Welcome",
                   common::DebugStruct("Welcome")
                       .field("envelope_version", num(f.envelope_version))
                       .field("session_id", uuid_text(f.session_id))
                       .field("negotiated_envelope_version", num(f.negotiated_envelope_version))
                       .finish(common::DebugLayout::OneLine));
  }
  std::string operator()(const Assignment& f) const {
    return wrapped("Assignment", assignment_text(f));
  }
  std::string operator()(const Offer& f) const {
    return wrapped("Offer", common::DebugStruct("Offer")
                                .field("envelope_version", num(f.envelope_version))
                                .field("assignment", assignment_text(f.assignment))
                                .finish(common::DebugLayout::OneLine));
  }
  std::string operator()(const CancelFrame& f) const {
    // The record is shown as CancelInstruction, not under its C++ name CancelFrame; the shown
    // names are literals and do not follow a renamed struct.
    return wrapped("Cancel", common::DebugStruct("CancelInstruction")
                                 .field("envelope_version", num(f.envelope_version))
                                 .field("run_id", uuid_text(f.run_id))
                                 .finish(common::DebugLayout::OneLine));
  }
  std::string operator()(const DrainFrame& f) const {
    return wrapped("Drain", common::DebugStruct("DrainInstruction")
                                .field("envelope_version", num(f.envelope_version))
                                .field("immediate", f.immediate ? "true" : "false")
                                .finish(common::DebugLayout::OneLine));
  }
  // The reason belongs to the variant directly, with no record inside, so this is the one overload
  // that does not call wrapped.
  std::string operator()(const RejectFrame& f) const {
    return common::DebugStruct("Reject")
        .field("reason", quoted(f.reason))
        .finish(common::DebugLayout::OneLine);
  }
  // Here request_id is a string chosen by a peer and is quoted, whereas the one in KeyResponse is
  // a Uuid and is printed bare.
  std::string operator()(const InputResponseFrame& f) const {
    return wrapped("InputResponse", common::DebugStruct("InputResponse")
                                        .field("envelope_version", num(f.envelope_version))
                                        .field("run_id", uuid_text(f.run_id))
                                        .field("request_id", quoted(f.request_id))
                                        .field("response_json", quoted(f.response_json))
                                        .finish(common::DebugLayout::OneLine));
  }
  std::string operator()(const KeyResponseFrame& f) const {
    // The key itself never reaches a log, only whether there was one.
    const std::string key = f.key ? "Some(\"<REDACTED>\")" : "None";
    // The lifetime and version stay readable, because KeyClient uses them to judge whether a
    // cached key is fresh and whether a response may replace it.
    return wrapped("KeyResponse", common::DebugStruct("KeyResponse")
                                      .field("envelope_version", num(f.envelope_version))
                                      .field("request_id", uuid_text(f.request_id))
                                      .field("key", key)
                                      .field("ttl_secs", opt(f.ttl_secs, num))
                                      .field("version", num(f.version))
                                      .finish(common::DebugLayout::OneLine));
  }
};

}  // namespace

// Returns the frame's bytes alone; wrap_payload adds the envelope around them. The bytes do not
// tell their direction: index 0 is a HelloFrame here and a WelcomeFrame in the other overload, so
// each side must decode with the function for what it receives.
std::vector<std::uint8_t> encode_frame(const WorkerToServer& frame) {
  return codec::encode_compact(frame, 64);
}
std::vector<std::uint8_t> encode_frame(const ServerToWorker& frame) {
  return codec::encode_compact(frame, 64);
}

CompactRead<ServerToWorker> decode_server_frame(std::span<const std::uint8_t> bytes) {
  return read_server_frame(bytes);
}

// The general decoder is enough in this direction, since no worker frame has its record read as a
// separate message the way an offer is.
CompactRead<WorkerToServer> decode_worker_frame(std::span<const std::uint8_t> bytes) {
  return codec::decode_compact<WorkerToServer>(bytes);
}

// Takes the decoded frame, so anything withheld from the text is withheld by Describe; printing a
// frame by another route would bypass that.
std::string debug_string(const ServerToWorker& frame) {
  return std::visit(Describe{}, frame);
}

}  // namespace vornek::controlplane
