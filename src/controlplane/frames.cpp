#include "controlplane/frames.hpp"

#include <string_view>
#include <utility>

#include "codec/compact_writer.hpp"
#include "codec/float_text.hpp"
#include "common/debug_quote.hpp"
#include "common/debug_struct.hpp"
#include "common/try.hpp"
#include "controlplane/wire_fields.hpp"

namespace vornek::controlplane {

namespace {

using codec::CompactError;
using codec::CompactRead;
using codec::CompactReader;
using codec::CompactWriter;

CompactRead<TolerationEffect> read_effect(CompactReader& r) {
  VORNEK_TRY_VALUE(effect, r.varint32());
  if (*effect > 1)
    return std::unexpected(CompactError::unknown_variant(*effect, "TolerationEffect"));
  return static_cast<TolerationEffect>(*effect);
}

void write_tagged(CompactWriter& w, const std::string& key, const std::optional<std::string>& value,
                  TolerationEffect effect) {
  w.string(key);
  w.option(value, wire::write_text);
  w.varint(static_cast<std::uint8_t>(effect));
}

CompactRead<TaintWire> read_taint(CompactReader& r) {
  TaintWire out;
  VORNEK_TRY_ASSIGN(out.key, r.string());
  VORNEK_TRY_ASSIGN(out.value, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(out.effect, read_effect(r));
  return out;
}

void write_text_list(CompactWriter& w, const std::vector<std::string>& list) {
  w.count(list.size());
  for (const auto& text : list) w.string(text);
}

void write_descriptor(CompactWriter& w, const DescriptorWire& d) {
  w.string(d.name);
  w.string(d.capability.kind);
  w.varint(d.capability.version);
  w.string(d.text_a);
  w.string(d.text_b);
  w.option(d.amount, wire::write_u64);
  w.option(d.ratio, wire::write_f32);
  w.option(d.count, wire::write_u32);
  write_text_list(w, d.list_a);
  write_text_list(w, d.list_b);
  w.varint(d.number);
  w.string(d.text_c);
  w.option(d.option_a, wire::write_text);
  w.option(d.option_b, wire::write_text);
  w.option(d.option_c, wire::write_text);
  w.option(d.option_d, wire::write_text);
}

CompactRead<DescriptorWire> read_descriptor(CompactReader& r) {
  DescriptorWire d;
  VORNEK_TRY_ASSIGN(d.name, r.string());
  VORNEK_TRY_ASSIGN(d.capability, wire::read_capability(r));
  VORNEK_TRY_ASSIGN(d.text_a, r.string());
  VORNEK_TRY_ASSIGN(d.text_b, r.string());
  VORNEK_TRY_ASSIGN(d.amount, r.option<std::uint64_t>(wire::read_u64));
  VORNEK_TRY_ASSIGN(d.ratio, r.option<float>([](auto& in) { return in.f32(); }));
  VORNEK_TRY_ASSIGN(d.count, r.option<std::uint32_t>(wire::read_u32));
  VORNEK_TRY_ASSIGN(d.list_a, r.list<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(d.list_b, r.list<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(d.number, r.varint32());
  VORNEK_TRY_ASSIGN(d.text_c, r.string());
  VORNEK_TRY_ASSIGN(d.option_a, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(d.option_b, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(d.option_c, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(d.option_d, r.option<std::string>(wire::read_text));
  return d;
}

void write_decline(CompactWriter& w, const DeclineReason& d) {
  w.varint(d.index);
  if (d.index == 3) w.string(d.text.value_or(""));
}

CompactRead<DeclineReason> read_decline(CompactReader& r) {
  VORNEK_TRY_VALUE(index, r.varint32());
  if (*index > 3) return std::unexpected(CompactError::unknown_variant(*index, "DeclineReason"));
  DeclineReason out{static_cast<std::uint8_t>(*index), std::nullopt};
  if (*index == 3) VORNEK_TRY_ASSIGN(out.text, r.string());
  return out;
}

void write_assignment(CompactWriter& w, const Assignment& a) {
  w.varint(a.envelope_version);
  w.uuid(a.run_id);
  w.option(a.parent_run_id, [](CompactWriter& out, const common::Uuid& id) { out.uuid(id); });
  w.string(a.workflow_name);
  w.option(a.workflow_version, wire::write_u32);
  w.bytes(a.input_json);
  w.option(a.deadline_ms, wire::write_u64);
  w.varint(a.attempt);
  w.option(a.resource_hint, wire::write_resource_hint);
  w.byte(a.priority);
  write_text_list(w, a.selector.required);
  write_text_list(w, a.selector.forbidden);
  write_text_list(w, a.selector.preferred);
  w.count(a.tolerations.size());
  for (const auto& t : a.tolerations) write_tagged(w, t.key, t.value, t.effect);
}

// ---- WorkerToServer ----

void write(CompactWriter& w, const HelloFrame& f) {
  w.varint(f.envelope_version);
  w.string(f.node_id);
  wire::write_capabilities(w, f.capabilities);
  wire::write_text_map(w, f.tags);
  wire::write_admission(w, f.admission);
  w.count(f.supported_envelope_versions.size());
  for (auto v : f.supported_envelope_versions) w.varint(v);
  wire::write_text_map(w, f.extra_map);
  w.count(f.taints.size());
  for (const auto& t : f.taints) write_tagged(w, t.key, t.value, t.effect);
  w.count(f.descriptors.size());
  for (const auto& d : f.descriptors) write_descriptor(w, d);
  w.option(f.place, wire::write_text);
}

void write(CompactWriter& w, const HeartbeatFrame& f) {
  w.varint(f.envelope_version);
  w.varint(f.in_flight);
  w.varint(f.reserved_count);
  w.varint(f.reserved_counter);
  wire::write_f32(w, f.reserved_load);
  w.option(f.load, wire::write_load);
}

void write(CompactWriter& w, const AssignmentResultFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.run_id);
  w.string(f.output_json);
  w.byte(static_cast<std::uint8_t>(f.outcome));
  w.option(f.error, wire::write_text);
}

void write(CompactWriter& w, const RunEventWire& f) {
  w.varint(f.envelope_version);
  w.uuid(f.run_id);
  w.string(f.event_type);
  w.string(f.data_json);
  w.varint(f.timestamp_ms);
}

void write(CompactWriter& w, const OfferDecisionFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.run_id);
  w.option(f.decline, write_decline);
}

void write(CompactWriter& w, const KeyRequestFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.request_id);
  w.string(f.provider);
}

CompactRead<HelloFrame> read_hello(CompactReader& r) {
  HelloFrame f;
  VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(f.node_id, r.string());
  VORNEK_TRY_ASSIGN(f.capabilities, r.list<WorkerCapability>(wire::read_capability));
  VORNEK_TRY_ASSIGN(f.tags, wire::read_text_map(r));
  VORNEK_TRY_ASSIGN(f.admission, wire::read_admission(r));
  VORNEK_TRY_ASSIGN(f.supported_envelope_versions, r.list<std::uint32_t>(wire::read_u32));
  VORNEK_TRY_ASSIGN(f.extra_map, wire::read_text_map(r));
  VORNEK_TRY_ASSIGN(f.taints, r.list<TaintWire>(read_taint));
  VORNEK_TRY_ASSIGN(f.descriptors, r.list<DescriptorWire>(read_descriptor));
  VORNEK_TRY_ASSIGN(f.place, r.option<std::string>(wire::read_text));
  return f;
}

CompactRead<HeartbeatFrame> read_heartbeat(CompactReader& r) {
  HeartbeatFrame f;
  VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(f.in_flight, r.varint32());
  VORNEK_TRY_ASSIGN(f.reserved_count, r.varint32());
  VORNEK_TRY_ASSIGN(f.reserved_counter, r.varint64());
  VORNEK_TRY_ASSIGN(f.reserved_load, r.f32());
  VORNEK_TRY_ASSIGN(f.load, r.option<WorkerLoadWire>(wire::read_load));
  return f;
}

CompactRead<AssignmentResultFrame> read_result(CompactReader& r) {
  AssignmentResultFrame f;
  VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(f.run_id, r.uuid());
  VORNEK_TRY_ASSIGN(f.output_json, r.string());
  VORNEK_TRY_VALUE(outcome, r.byte());
  if (*outcome > 2) return std::unexpected(CompactError::unknown_variant(*outcome, "RunOutcome"));
  f.outcome = static_cast<RunOutcome>(*outcome);
  VORNEK_TRY_ASSIGN(f.error, r.option<std::string>(wire::read_text));
  return f;
}

CompactRead<RunEventWire> read_event(CompactReader& r) {
  RunEventWire f;
  VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(f.run_id, r.uuid());
  VORNEK_TRY_ASSIGN(f.event_type, r.string());
  VORNEK_TRY_ASSIGN(f.data_json, wire::read_byte_text(r));
  VORNEK_TRY_ASSIGN(f.timestamp_ms, r.varint64());
  return f;
}

CompactRead<OfferDecisionFrame> read_decision(CompactReader& r) {
  OfferDecisionFrame f;
  VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(f.run_id, r.uuid());
  VORNEK_TRY_ASSIGN(f.decline, r.option<DeclineReason>(read_decline));
  return f;
}

CompactRead<KeyRequestFrame> read_key_request(CompactReader& r) {
  KeyRequestFrame f;
  VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(f.request_id, r.uuid());
  VORNEK_TRY_ASSIGN(f.provider, r.string());
  return f;
}

// ---- ServerToWorker ----

void write(CompactWriter& w, const WelcomeFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.session_id);
  w.varint(f.negotiated_envelope_version);
}

void write(CompactWriter& w, const Assignment& f) {
  write_assignment(w, f);
}

void write(CompactWriter& w, const Offer& f) {
  w.varint(f.envelope_version);
  write_assignment(w, f.assignment);
}

void write(CompactWriter& w, const CancelFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.run_id);
}

void write(CompactWriter& w, const DrainFrame& f) {
  w.varint(f.envelope_version);
  w.boolean(f.immediate);
}

void write(CompactWriter& w, const RejectFrame& f) {
  w.string(f.reason);
}

void write(CompactWriter& w, const InputResponseFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.run_id);
  w.string(f.request_id);
  w.string(f.response_json);
}

void write(CompactWriter& w, const KeyResponseFrame& f) {
  w.varint(f.envelope_version);
  w.uuid(f.request_id);
  w.option(f.key, wire::write_text);
  w.option(f.ttl_secs, wire::write_u64);
  w.varint(f.version);
}

template <class Frame>
std::vector<std::uint8_t> encode_any(const Frame& frame) {
  CompactWriter w(64);
  w.varint(frame.index());
  std::visit([&w](const auto& record) { write(w, record); }, frame);
  return std::move(w).take();
}

CompactRead<ServerToWorker> read_server_frame(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  VORNEK_TRY_VALUE(index, r.varint32());
  switch (*index) {
    case 0: {
      WelcomeFrame f;
      VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
      VORNEK_TRY_ASSIGN(f.session_id, r.uuid());
      VORNEK_TRY_ASSIGN(f.negotiated_envelope_version, r.varint32());
      return ServerToWorker(std::move(f));
    }
    case 1: {
      VORNEK_TRY_VALUE(a, read_assignment(bytes, r.position()));
      return ServerToWorker(std::move(a->value));
    }
    case 2: {
      VORNEK_TRY_VALUE(o, read_offer(bytes.subspan(r.position())));
      return ServerToWorker(std::move(o->value));
    }
    case 3: {
      CancelFrame f;
      VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
      VORNEK_TRY_ASSIGN(f.run_id, r.uuid());
      return ServerToWorker(f);
    }
    case 4: {
      DrainFrame f;
      VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
      VORNEK_TRY_ASSIGN(f.immediate, r.boolean());
      return ServerToWorker(f);
    }
    case 5: {
      RejectFrame f;
      VORNEK_TRY_ASSIGN(f.reason, r.string());
      return ServerToWorker(std::move(f));
    }
    case 6: {
      InputResponseFrame f;
      VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
      VORNEK_TRY_ASSIGN(f.run_id, r.uuid());
      VORNEK_TRY_ASSIGN(f.request_id, r.string());
      VORNEK_TRY_ASSIGN(f.response_json, r.string());
      return ServerToWorker(std::move(f));
    }
    case 7: {
      KeyResponseFrame f;
      VORNEK_TRY_ASSIGN(f.envelope_version, r.varint32());
      VORNEK_TRY_ASSIGN(f.request_id, r.uuid());
      VORNEK_TRY_ASSIGN(f.key, r.option<std::string>(wire::read_text));
      VORNEK_TRY_ASSIGN(f.ttl_secs, r.option<std::uint64_t>(wire::read_u64));
      VORNEK_TRY_ASSIGN(f.version, r.varint64());
      return ServerToWorker(std::move(f));
    }
    default:
      return std::unexpected(CompactError::unknown_variant(*index, "ServerToWorker"));
  }
}

CompactRead<WorkerToServer> read_worker_frame(CompactReader& r) {
  VORNEK_TRY_VALUE(index, r.varint32());
  switch (*index) {
    case 0: {
      VORNEK_TRY_VALUE(f, read_hello(r));
      return WorkerToServer(std::move(*f));
    }
    case 1: {
      VORNEK_TRY_VALUE(f, read_heartbeat(r));
      return WorkerToServer(std::move(*f));
    }
    case 2: {
      VORNEK_TRY_VALUE(f, read_result(r));
      return WorkerToServer(std::move(*f));
    }
    case 3: {
      VORNEK_TRY_VALUE(f, read_event(r));
      return WorkerToServer(std::move(*f));
    }
    case 4: {
      VORNEK_TRY_VALUE(f, read_decision(r));
      return WorkerToServer(std::move(*f));
    }
    case 5: {
      VORNEK_TRY_VALUE(f, read_key_request(r));
      return WorkerToServer(std::move(*f));
    }
    default:
      return std::unexpected(CompactError::unknown_variant(*index, "WorkerToServer"));
  }
}

// ---- debugging form ----

std::string num(std::uint64_t value) {
  return std::to_string(value);
}

template <class T, class Show>
std::string opt(const std::optional<T>& value, Show&& show) {
  if (!value) return "None";
  return "Some(" + show(*value) + ")";
}

std::string quoted(const std::string& text) {
  return common::debug_quote(text);
}
std::string uuid_text(const common::Uuid& id) {
  return id.to_string();
}

std::string text_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::debug_quote(list[i]);
  }
  return out + "]";
}

std::string hint_text(const ResourceHintWire& h) {
  return common::DebugStruct("ResourceHintWire")
      .field("vram_mb", opt(h.vram_mb, num))
      .field("cpu_cores", opt(h.cpu_cores, [](float v) { return codec::format_f32(v); }))
      .field("expected_seconds", opt(h.expected_seconds, num))
      .finish(common::DebugLayout::OneLine);
}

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

std::string wrapped(std::string_view variant, std::string record) {
  std::string out(variant);
  out += "(";
  out += record;
  out += ")";
  return out;
}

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
  std::string operator()(const RejectFrame& f) const {
    return common::DebugStruct("Reject")
        .field("reason", quoted(f.reason))
        .finish(common::DebugLayout::OneLine);
  }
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

std::vector<std::uint8_t> encode_frame(const WorkerToServer& frame) {
  return encode_any(frame);
}
std::vector<std::uint8_t> encode_frame(const ServerToWorker& frame) {
  return encode_any(frame);
}

CompactRead<ServerToWorker> decode_server_frame(std::span<const std::uint8_t> bytes) {
  return read_server_frame(bytes);
}

CompactRead<WorkerToServer> decode_worker_frame(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  return read_worker_frame(r);
}

std::string debug_string(const ServerToWorker& frame) {
  return std::visit(Describe{}, frame);
}

}  // namespace vornek::controlplane
