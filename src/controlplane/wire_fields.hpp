#pragma once
// The field readers and writers that the control-plane records and frames share, in the shapes
// CompactReader::option/list and CompactWriter::option take. Only the control-plane codec
// sources include this, and the reader's tests, which charge these maps and sets.

#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/compact_reader.hpp"
#include "codec/compact_writer.hpp"
#include "common/try.hpp"
#include "controlplane/assignment.hpp"
#include "controlplane/records.hpp"

namespace vornek::controlplane::wire {

inline void write_u32(codec::CompactWriter& w, std::uint32_t value) {
  w.varint(value);
}
inline void write_u64(codec::CompactWriter& w, std::uint64_t value) {
  w.varint(value);
}
inline void write_text(codec::CompactWriter& w, const std::string& value) {
  w.string(value);
}

inline codec::CompactRead<std::uint32_t> read_u32(codec::CompactReader& r) {
  return r.varint32();
}
inline codec::CompactRead<std::uint64_t> read_u64(codec::CompactReader& r) {
  return r.varint64();
}
inline codec::CompactRead<std::string> read_text(codec::CompactReader& r) {
  return r.string();
}

//! A byte string that holds JSON text: its bytes as they came, UTF-8 or not (the JSON reader
//! judges them).
inline codec::CompactRead<std::string> read_byte_text(codec::CompactReader& r) {
  VORNEK_TRY_VALUE(view, r.bytes());
  return std::string(view->begin(), view->end());
}

inline void write_f32(codec::CompactWriter& w, float value) { w.f32(value); }

inline void write_resource_hint(codec::CompactWriter& w, const ResourceHintWire& hint) {
  w.option(hint.vram_mb, write_u64);
  w.option(hint.cpu_cores, write_f32);
  w.option(hint.expected_seconds, write_u32);
}

inline codec::CompactRead<ResourceHintWire> read_resource_hint(codec::CompactReader& r) {
  ResourceHintWire out;
  VORNEK_TRY_ASSIGN(out.vram_mb, r.option<std::uint64_t>(read_u64));
  VORNEK_TRY_ASSIGN(out.cpu_cores, r.option<float>([](auto& in) { return in.f32(); }));
  VORNEK_TRY_ASSIGN(out.expected_seconds, r.option<std::uint32_t>(read_u32));
  return out;
}

//! Sent in ascending key order (the map's own).
inline void write_text_map(codec::CompactWriter& w, const std::map<std::string, std::string>& m) {
  w.count(m.size());
  for (const auto& [key, value] : m) {
    w.string(key);
    w.string(value);
  }
}

//! A repeated key keeps its last value. Nothing is reserved ahead, so a forged count costs
//! nothing until entries arrive.
inline codec::CompactRead<std::map<std::string, std::string>> read_text_map(
    codec::CompactReader& r) {
  using TextMap = std::map<std::string, std::string>;
  VORNEK_TRY_VALUE(count, r.entry_count<TextMap>());
  TextMap out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    VORNEK_TRY_VALUE(key, r.string());
    VORNEK_TRY_VALUE(value, r.string());
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

inline void write_text_set(codec::CompactWriter& w, const std::set<std::string>& s) {
  w.count(s.size());
  for (const auto& text : s) w.string(text);
}

//! A repeated text is kept once.
inline codec::CompactRead<std::set<std::string>> read_text_set(codec::CompactReader& r) {
  using TextSet = std::set<std::string>;
  VORNEK_TRY_VALUE(count, r.entry_count<TextSet>());
  TextSet out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    VORNEK_TRY_VALUE(text, r.string());
    out.insert(std::move(*text));
  }
  return out;
}

inline void write_load(codec::CompactWriter& w, const WorkerLoadWire& load) {
  write_f32(w, load.headroom);
  write_text_set(w, load.reserved_set);
  w.option(load.vram_reserved_mb, write_u64);
  w.varint(load.reserved_total);
}

inline codec::CompactRead<WorkerLoadWire> read_load(codec::CompactReader& r) {
  WorkerLoadWire out;
  VORNEK_TRY_ASSIGN(out.headroom, r.f32());
  VORNEK_TRY_ASSIGN(out.reserved_set, read_text_set(r));
  VORNEK_TRY_ASSIGN(out.vram_reserved_mb, r.option<std::uint64_t>(read_u64));
  VORNEK_TRY_ASSIGN(out.reserved_total, r.varint64());
  return out;
}

inline void write_capabilities(codec::CompactWriter& w, const std::vector<WorkerCapability>& caps) {
  w.count(caps.size());
  for (const auto& c : caps) {
    w.string(c.kind);
    w.varint(c.version);
  }
}

inline codec::CompactRead<WorkerCapability> read_capability(codec::CompactReader& r) {
  WorkerCapability out;
  VORNEK_TRY_ASSIGN(out.kind, r.string());
  VORNEK_TRY_ASSIGN(out.version, r.varint32());
  return out;
}

//! The variant's index, then its one field, if any.
inline void write_admission(codec::CompactWriter& w, const AdmissionMode& mode) {
  w.varint(mode.index());
  if (const auto* fixed = std::get_if<AdmissionFixed>(&mode)) w.varint(fixed->max_in_flight);
  if (const auto* vram = std::get_if<AdmissionVramBudget>(&mode)) w.varint(vram->total_mb);
}

inline codec::CompactRead<AdmissionMode> read_admission(codec::CompactReader& r) {
  VORNEK_TRY_VALUE(index, r.varint32());
  switch (*index) {
    case 0: {
      VORNEK_TRY_VALUE(max, r.varint32());
      return AdmissionMode(AdmissionFixed{*max});
    }
    case 1: {
      VORNEK_TRY_VALUE(total, r.varint64());
      return AdmissionMode(AdmissionVramBudget{*total});
    }
    case 2:
      return AdmissionMode(AdmissionReactive{});
    default:
      return std::unexpected(codec::CompactError::unknown_variant(*index, "AdmissionMode"));
  }
}

}  // namespace vornek::controlplane::wire
