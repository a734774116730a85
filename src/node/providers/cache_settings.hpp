#pragma once
// Response-cache settings given from JavaScript (`JsCacheConfig` objects), as `withCache`,
// `CachedModel`, `CacheMiddleware` and `MiddlewareStack.withCache` read them.

#include <cstdint>

#include "llm/cached_model.hpp"
#include "napi/error.hpp"

namespace vornek::node::providers {

struct CacheSettings {
  std::uint64_t ttl_seconds = 300;
  std::uint64_t max_entries = 1000;
  llm::CacheStrategy strategy = llm::CacheStrategy::ContentHash;
};

//! undefined or null gives 300 s, 1000 entries, content_hash; in an object a missing number is 0
//! and a missing strategy content_hash. `ttlSeconds` drops its fraction, reads negative or NaN
//! as 0 and saturates; `maxEntries` is read as a signed 64-bit integer and kept as unsigned (so
//! -1 is a limit never reached); a bad key fails with " on JsCacheConfig.{key}".
napi::Result<CacheSettings> read_cache_settings(napi_env env, napi_value value);

}  // namespace vornek::node::providers
