#pragma once
// merge_json_object: adds the members of one JSON object to another without replacing any, so
// that caller-supplied extras can fill in a request body a provider built but never override
// what it set.

#include "codec/fwd.hpp"

namespace vornek::llm {

//! For each member of `source` whose key `target` lacks, a deep copy is added to `target`; the
//! members `target` already has keep their values (a nested object is not merged into). Does
//! nothing unless both are JSON objects.
void merge_json_object(codec::JsonValue& target, const codec::JsonValue& source);

}  // namespace vornek::llm
