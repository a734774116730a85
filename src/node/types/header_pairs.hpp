#pragma once
// Header and query pairs as JavaScript gives them: arrays of texts, each inner array a name
// followed by its value.

#include <string>
#include <vector>

#include "llm/http/http_headers.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! The pairs of `lists`, in order: an inner list of two or more texts gives its first two (the
//! rest is dropped), a shorter one is skipped.
llm::HttpHeaders pairs_from_text_lists(std::vector<std::vector<std::string>> lists);

//! `pairs` as JavaScript sees them: an array of [name, value] arrays.
napi::Result<napi_value> text_lists_from_pairs(napi_env env, const llm::HttpHeaders& pairs);

}  // namespace vornek::node::types
