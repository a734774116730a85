#pragma once
// The peer records in the compact binary form that travels inside the gRPC messages: the fields
// in declared order, with nothing between them (codec/compact_reader.hpp describes the kinds).
// Decoding reads one record from the start of the bytes and ignores what follows it; a record
// that fails is dropped whole.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/compact_reader.hpp"
#include "peer/records.hpp"

namespace vornek::peer {

std::vector<std::uint8_t> to_compact(const SubWorkflowRequest& record);
std::vector<std::uint8_t> to_compact(const SubWorkflowResponse& record);
std::vector<std::uint8_t> to_compact(const DerefRequest& record);
std::vector<std::uint8_t> to_compact(const DerefResponse& record);
std::vector<std::uint8_t> to_compact(const ReleaseRequest& record);
std::vector<std::uint8_t> to_compact(const ReleaseResponse& record);

//! Defined for the six records.
template <class Record>
codec::CompactRead<Record> from_compact(std::span<const std::uint8_t> bytes);

}  // namespace vornek::peer
