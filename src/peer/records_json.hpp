#pragma once
// The peer records in their JSON form, the bodies of the HTTP binding: requests written as one
// compact object (every field, an absent one as null; `input_json` as a string holding the
// input's JSON text; `ref_uuid` hyphenated in lower case), answers read strictly (an object or
// the array of the fields; unknown keys skipped, a repeated or missing required key refused;
// byte fields a string or an array of byte numbers, state values arrays only; nothing but white
// space after the record).

#include <expected>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "peer/records.hpp"

namespace vornek::peer {

std::string to_json(const SubWorkflowRequest& record);
std::string to_json(const DerefRequest& record);
std::string to_json(const ReleaseRequest& record);

//! Defined for SubWorkflowResponse, DerefResponse and ReleaseResponse. Failures carry the line
//! and column.
template <class Record>
std::expected<Record, codec::CodecError> from_json(std::string_view text);

}  // namespace vornek::peer
