#pragma once
// The JSON form of the model-server records as JavaScript hands them in and takes them back:
// the records' own snake_case field names; a request may also be an array of its fields in
// record order. Decoding failures carry no position (the input is a value, not text).

#include <expected>
#include <string>

#include "codec/fwd.hpp"
#include "controlplane/model_server/records.hpp"

namespace vornek::controlplane::model_server {

//! Reads a request record; an envelope version of 0 is sent as 1. The failure is the whole
//! message, "failed to decode {Record}: {reason}". Defined for the twelve JSON requests,
//! CompleteRequest and FetchBlobRequest. A LoadFromHfRequest's failure never quotes one of the
//! request's strings, so that its token cannot reach a message.
template <class Request>
std::expected<Request, std::string> decode_request(codec::JsonValue value);

//! An answer (or a stream chunk) as a JSON value: an object whose keys are its field names,
//! absent values and non-finite floats null, bytes as arrays of numbers, an enumeration's
//! variant by its name.
template <class Answer>
codec::JsonValue answer_json(const Answer& answer);

}  // namespace vornek::controlplane::model_server
