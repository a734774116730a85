#include "node/providers/cache_settings.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "common/try.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/provider_enums.hpp"

namespace vornek::node::providers {
namespace {

// Whole seconds of a JavaScript number: the fraction dropped, negative and NaN 0, and anything
// beyond the unsigned 64-bit range its largest value.
std::uint64_t cache_whole_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  // 2^64 is the first double beyond the range; every smaller double converts exactly.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

napi::Result<CacheSettings> read_cache_settings(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return CacheSettings{};
  napi::FieldReader read(env, value, "JsCacheConfig");
  VORNEK_TRY_VALUE(ttl_seconds, read.optional<double>("ttlSeconds"));
  VORNEK_TRY_VALUE(max_entries, read.optional<std::int64_t>("maxEntries"));
  VORNEK_TRY_VALUE(strategy, read.optional<llm::CacheStrategy>("strategy"));
  CacheSettings settings;
  settings.ttl_seconds = cache_whole_seconds(ttl_seconds->value_or(0));
  // Kept as the unsigned value of the same bits: -1 is a limit never reached.
  settings.max_entries = static_cast<std::uint64_t>(max_entries->value_or(0));
  settings.strategy = strategy->value_or(llm::CacheStrategy::ContentHash);
  return settings;
}

}  // namespace vornek::node::providers
