/*
 * Joins the error's kind name, in brackets, to its message and moves the text into a
 * GenericFailure error carrying nothing else.
 */
#include "node/controlplane/cache_error.hpp"

#include <string>

#include "model_cache/cache_error.hpp"

namespace vornek::node::controlplane {

napi::Error cache_error_to_napi(const model_cache::CacheError& error) {
  std::string reason = "[";
  reason += error.kind_name();
  reason += "] ";
  reason += error.message();
  return napi::Error(napi::Status::GenericFailure, std::move(reason));
}

}  // namespace vornek::node::controlplane
