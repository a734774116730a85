#pragma once
// The record-codec tables of the records that describe one completion beside its text: the
// reasoning trace and the citations (the tool calls' table is content_codec.hpp's, the usage's
// token_usage_codec.hpp's). It brings in nlohmann/json.hpp.

#include <type_traits>

#include "codec/record.hpp"
#include "events/owned_json_codec.hpp"
#include "llm/citation.hpp"
#include "llm/reasoning_trace.hpp"

namespace vornek::llm {

// The array form gives all four (signature and effort may be null, not left out).
constexpr auto codec_record(std::type_identity<ReasoningTrace>) {
  using namespace codec::fields;
  return record("ReasoningTrace", field("text", &ReasoningTrace::text),
                optional("signature", &ReasoningTrace::signature),
                field("redacted", &ReasoningTrace::redacted),
                optional("effort", &ReasoningTrace::effort));
}

// Only `metadata` may be left off an array's end.
constexpr auto codec_record(std::type_identity<Citation>) {
  using namespace codec::fields;
  return record("Citation", field("url", &Citation::url), optional("title", &Citation::title),
                optional("snippet", &Citation::snippet), optional("start", &Citation::start),
                optional("end", &Citation::end), optional("document_id", &Citation::document_id),
                defaulted("metadata", &Citation::metadata));
}

}  // namespace vornek::llm
