#include "peer/records_compact.hpp"

#include <string>
#include <utility>

#include "codec/compact_writer.hpp"
#include "common/try.hpp"

namespace vornek::peer {
namespace {

using codec::CompactRead;
using codec::CompactReader;
using codec::CompactWriter;

void write_descriptor(CompactWriter& w, const core::RemoteRefDescriptor& d) {
  w.string(d.origin_node_id);
  w.string(d.type_tag);
  w.varint(d.created_at_epoch_ms);
}

CompactRead<core::RemoteRefDescriptor> read_descriptor(CompactReader& r) {
  core::RemoteRefDescriptor d;
  VORNEK_TRY_VALUE(origin, r.string());
  VORNEK_TRY_VALUE(tag, r.string());
  VORNEK_TRY_VALUE(created, r.varint64());
  d.origin_node_id = std::move(*origin);
  d.type_tag = std::move(*tag);
  d.created_at_epoch_ms = *created;
  return d;
}

std::vector<std::uint8_t> owned(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// The entries of a `Map`, each read by `read_entry(reader)` into it. Nothing is reserved ahead:
// the map grows only as entries actually arrive, so a forged count costs nothing.
template <class Map, class ReadEntry>
CompactRead<void> read_entries(CompactReader& r, ReadEntry&& read_entry) {
  VORNEK_TRY_VALUE(count, r.entry_count<Map>());
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto entry = read_entry(r); !entry) return std::unexpected(std::move(entry.error()));
  }
  return {};
}

template <class Request>
std::vector<std::uint8_t> write_ref_request(const Request& record) {
  CompactWriter w(18);
  w.varint(record.envelope_version);
  w.uuid(record.ref_uuid);
  return std::move(w).take();
}

template <class Request>
CompactRead<Request> read_ref_request(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  VORNEK_TRY_VALUE(version, r.varint32());
  VORNEK_TRY_VALUE(key, r.uuid());
  Request out;
  out.envelope_version = *version;
  out.ref_uuid = *key;
  return out;
}

}  // namespace

std::vector<std::uint8_t> to_compact(const SubWorkflowRequest& record) {
  CompactWriter w(32 + record.workflow_name.size() + record.input_json.size());
  w.varint(record.envelope_version);
  w.string(record.workflow_name);
  w.count(record.step_ids.size());
  for (const auto& id : record.step_ids) w.string(id);
  w.string(record.input_json);
  w.option(record.timeout_secs, [](CompactWriter& out, std::uint64_t t) { out.varint(t); });
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const SubWorkflowResponse& record) {
  CompactWriter w;
  w.varint(record.envelope_version);
  w.count(record.state_json.size());
  for (const auto& [key, value] : record.state_json) {
    w.string(key);
    w.bytes(value);
  }
  w.option(record.result_json,
           [](CompactWriter& out, const llm::ByteString& text) { out.bytes(text.bytes); });
  w.count(record.remote_refs.size());
  for (const auto& [key, descriptor] : record.remote_refs) {
    w.uuid(key);
    write_descriptor(w, descriptor);
  }
  w.option(record.error, [](CompactWriter& out, const std::string& text) { out.string(text); });
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const DerefRequest& record) {
  return write_ref_request(record);
}

std::vector<std::uint8_t> to_compact(const ReleaseRequest& record) {
  return write_ref_request(record);
}

std::vector<std::uint8_t> to_compact(const DerefResponse& record) {
  CompactWriter w(8 + record.payload.bytes.size());
  w.varint(record.envelope_version);
  w.bytes(record.payload.bytes);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const ReleaseResponse& record) {
  CompactWriter w(2);
  w.varint(record.envelope_version);
  w.boolean(record.released);
  return std::move(w).take();
}

template <>
CompactRead<SubWorkflowRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  SubWorkflowRequest out;
  VORNEK_TRY_VALUE(version, r.varint32());
  VORNEK_TRY_VALUE(name, r.string());
  VORNEK_TRY_VALUE(steps, r.list<std::string>([](CompactReader& in) { return in.string(); }));
  // Bytes, not a string: whether they are JSON (and so UTF-8) is the server's question, asked
  // after the steps are checked.
  VORNEK_TRY_VALUE(input, r.bytes());
  VORNEK_TRY_VALUE(timeout,
                   r.option<std::uint64_t>([](CompactReader& in) { return in.varint64(); }));
  out.envelope_version = *version;
  out.workflow_name = std::move(*name);
  out.step_ids = std::move(*steps);
  out.input_json.assign(input->begin(), input->end());
  out.timeout_secs = *timeout;
  return out;
}

template <>
CompactRead<SubWorkflowResponse> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  SubWorkflowResponse out;
  VORNEK_TRY_VALUE(version, r.varint32());
  out.envelope_version = *version;
  if (auto done = read_entries<decltype(out.state_json)>(
          r,
          [&](CompactReader& in) -> CompactRead<void> {
            VORNEK_TRY_VALUE(key, in.string());
            VORNEK_TRY_VALUE(value, in.bytes());
            out.state_json.insert_or_assign(std::move(*key), owned(*value));
            return {};
          });
      !done)
    return std::unexpected(std::move(done.error()));
  VORNEK_TRY_VALUE(result,
                   r.option<llm::ByteString>([](CompactReader& in) -> CompactRead<llm::ByteString> {
                     VORNEK_TRY_VALUE(text, in.bytes());
                     return llm::ByteString{owned(*text)};
                   }));
  out.result_json = std::move(*result);
  if (auto done = read_entries<decltype(out.remote_refs)>(
          r,
          [&](CompactReader& in) -> CompactRead<void> {
            VORNEK_TRY_VALUE(key, in.uuid());
            VORNEK_TRY_VALUE(descriptor, read_descriptor(in));
            out.remote_refs.insert_or_assign(*key, std::move(*descriptor));
            return {};
          });
      !done)
    return std::unexpected(std::move(done.error()));
  VORNEK_TRY_VALUE(error, r.option<std::string>([](CompactReader& in) { return in.string(); }));
  out.error = std::move(*error);
  return out;
}

template <>
CompactRead<DerefRequest> from_compact(std::span<const std::uint8_t> bytes) {
  return read_ref_request<DerefRequest>(bytes);
}

template <>
CompactRead<ReleaseRequest> from_compact(std::span<const std::uint8_t> bytes) {
  return read_ref_request<ReleaseRequest>(bytes);
}

template <>
CompactRead<DerefResponse> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  VORNEK_TRY_VALUE(version, r.varint32());
  VORNEK_TRY_VALUE(payload, r.bytes());
  return DerefResponse{*version, llm::ByteString{owned(*payload)}};
}

template <>
CompactRead<ReleaseResponse> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  VORNEK_TRY_VALUE(version, r.varint32());
  VORNEK_TRY_VALUE(released, r.boolean());
  return ReleaseResponse{*version, *released};
}

}  // namespace vornek::peer
