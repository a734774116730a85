#pragma once
// Message content parts as JavaScript writes them: plain objects {partType, text, image, audio,
// video, file} whose media members hold a `source` object {sourceType, url, data, provider, id,
// handleId, handleKind}.
//
// Reading is two steps. read_content_part_list checks only the shape (required keys, key
// types), with the error of the first bad key; into_content_parts then gives each record its
// meaning (part and source types, the member each needs) and fails with InvalidArg. The writers
// of the same objects are in tool_payload.hpp.

#include <string_view>
#include <vector>

#include "llm/content/content_kind.hpp"
#include "llm/content/content_part.hpp"
#include "llm/content/js_content_part.hpp"
#include "llm/content/provider_id.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! A JavaScript array of content-part objects, in order. Fails with "Failed to get Array
//! length" for a non-array and with the first bad element's error (no index named). Room is
//! reserved for at most Array::kReserveAhead records up front, whatever length the array claims.
napi::Result<std::vector<llm::JsContentPart>> read_content_part_list(napi_env env,
                                                                     napi_value value);

//! The native parts of `parts`, same order; the first part that does not convert ends it with
//! its InvalidArg error, and nothing is kept.
napi::Result<std::vector<llm::ContentPart>> into_content_parts(
    std::vector<llm::JsContentPart> parts);

//! One media source; `label` ("image", "audio", "video", "file") names it in the messages.
napi::Result<llm::ImageSource> into_image_source(llm::JsImageSource source, std::string_view label);

//! A content kind by name after ASCII lower-casing ("three-d-model" and "threedmodel" are
//! three_d_model); "Invalid content kind: \"{lower-cased}\"" otherwise.
napi::Result<llm::ContentKind> parse_content_kind(std::string_view text);

//! A provider by name after ASCII lower-casing ("openaicompat" is openai_compat);
//! "Invalid provider: \"{lower-cased}\"" otherwise.
napi::Result<llm::ProviderId> parse_provider_id(std::string_view text);

}  // namespace vornek::node::types
