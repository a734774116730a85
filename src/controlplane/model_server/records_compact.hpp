#pragma once
// The model-server records in the compact binary form that travels inside the gRPC messages
// (codec/compact_reader.hpp describes the kinds): the fields in declared order, nothing between
// them, an enumeration as its variant index and then its fields. Every answer arrives wrapped in
// a reply: variant 0 holds the answer, variant 1 the server's ModelRpcError. Bytes after a
// complete reply are ignored, and no envelope version is checked.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec/compact_reader.hpp"
#include "controlplane/control_plane_error.hpp"
#include "controlplane/model_server/records.hpp"

namespace vornek::controlplane::model_server {

//! The payload of a request, or of one upload frame. Defined for the fourteen request records,
//! CompleteRequest and BlobChunk. Writing cannot fail.
template <class Record>
std::vector<std::uint8_t> encode(const Record& record);

//! One record from the start of `bytes`, unwrapped of nothing: defined for the answers, the
//! stream items (StreamCompleteChunk, BlobChunk) and ModelRpcError.
template <class Record>
codec::CompactRead<Record> decode(std::span<const std::uint8_t> bytes);

//! A reply payload: its answer, Rpc with the server's code and message for variant 1, Encode
//! with the fault for anything that does not read (an empty payload and a variant 2 included).
template <class Record>
std::expected<Record, ControlPlaneError> decode_reply(std::span<const std::uint8_t> bytes);

}  // namespace vornek::controlplane::model_server
