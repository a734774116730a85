#pragma once
// Assignment: one unit of work that the control plane hands a worker (which workflow, for which
// run, with which input, by when, under which scheduling constraints), with the records nested
// in it, as the worker reads them from the compact binary form (codec/compact_reader.hpp) inside
// the assignment and offer frames. Nothing is checked beyond the encoding: an empty name, a
// priority of 0 or a deadline in the past all read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/compact_reader.hpp"
#include "common/uuid.hpp"

namespace vornek::controlplane {

//! The resources that a run is expected to need.
struct ResourceHintWire {
  std::optional<std::uint64_t> vram_mb;           //!< GPU memory, megabytes
  std::optional<float> cpu_cores;                 //!< possibly fractional
  std::optional<std::uint32_t> expected_seconds;  //!< running time

  friend bool operator==(const ResourceHintWire&, const ResourceHintWire&) = default;
};

//! The worker tags that a run requires, forbids and prefers.
struct NodeSelectorWire {
  std::vector<std::string> required;
  std::vector<std::string> forbidden;
  std::vector<std::string> preferred;

  friend bool operator==(const NodeSelectorWire&, const NodeSelectorWire&) = default;
};

//! What a tolerated restriction would otherwise do; the encoding is the index.
enum class TolerationEffect : std::uint8_t { NoSchedule, PreferNoSchedule };

//! "NoSchedule" or "PreferNoSchedule".
std::string_view toleration_effect_name(TolerationEffect effect);

//! A scheduling restriction that a run tolerates.
struct TolerationSpecWire {
  std::string key;
  std::optional<std::string> value;  //!< none: any value of the key
  TolerationEffect effect = TolerationEffect::NoSchedule;

  friend bool operator==(const TolerationSpecWire&, const TolerationSpecWire&) = default;
};

struct Assignment {
  std::uint32_t envelope_version = 0;  //!< of the wire envelope the sender writes
  common::Uuid run_id;
  std::optional<common::Uuid> parent_run_id;
  std::string workflow_name;
  std::optional<std::uint32_t> workflow_version;
  std::vector<std::uint8_t> input_json;  //!< the run's input as sent; not parsed here
  std::optional<std::uint64_t> deadline_ms;
  std::uint32_t attempt = 0;
  std::optional<ResourceHintWire> resource_hint;
  std::uint8_t priority = 0;
  NodeSelectorWire selector;
  std::vector<TolerationSpecWire> tolerations;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

//! A record read, and the position just after it.
template <class T>
struct Decoded {
  T value;
  std::size_t end = 0;
};

//! Reads an Assignment from `frame`, starting at byte `at` (the assignment frame's payload is the
//! record alone). The first fault ends the reading.
codec::CompactRead<Decoded<Assignment>> read_assignment(std::span<const std::uint8_t> frame,
                                                        std::size_t at = 0);

//! The offer frame's payload: the offer's own envelope version, then the record.
struct Offer {
  std::uint32_t envelope_version = 0;
  Assignment assignment;

  friend bool operator==(const Offer&, const Offer&) = default;
};

codec::CompactRead<Decoded<Offer>> read_offer(std::span<const std::uint8_t> payload);

}  // namespace vornek::controlplane
