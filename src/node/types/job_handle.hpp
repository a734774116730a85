#pragma once
// Job handles in JavaScript: the `JobHandle` class, the plain handle object that job calls take
// and return ({id, provider, model, submittedAt}), and the `JsJobStatus` enumeration.
//
// `submittedAt` is RFC 3339 text. It is read with any offset ("T", "t" or a blank between date
// and time, "Z", "z" or a sign with hours and minutes, the sign also U+2212), a leap second kept
// as second 60, and written in UTC with "+00:00" and the shortest of 3, 6 or 9 fraction digits
// (none for a whole second), so every written text reads back to the same instant. Only
// instants of the years 0000 to 9999 are accepted: others could not be written back readably.

#include <expected>
#include <string>
#include <string_view>

#include "common/utc_time.hpp"
#include "llm/compute/compute_job.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! Reads a submission time. The reason of a failure is the time parser's text ("premature end
//! of input", "trailing input", "input is out of range", "input contains invalid characters").
std::expected<common::UtcTime, std::string> parse_job_submitted_at(std::string_view text);
//! The submission time as written: "2024-05-01T10:00:00.500+00:00".
std::string format_job_submitted_at(common::UtcTime time);

//! Reads a plain handle object: the four strings, required, in order ("Missing field `id`", or
//! the conversion error + " on JsJobHandle.id"). A `submittedAt` that does not read gives the
//! Unix epoch, without an error.
napi::Result<llm::JobHandle> job_handle_from_js_object(napi_env env, napi_value value);
//! Writes the plain handle object; the four keys defined together.
napi::Result<napi_value> job_handle_to_js_object(napi_env env, const llm::JobHandle& handle);

//! Declares `JobHandle`, exports `JsJobStatus`, then the member block of `JobHandle`.
void register_job_handle();

}  // namespace vornek::node::types
