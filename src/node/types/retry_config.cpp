/*
 * Converts retry settings between JavaScript objects and llm::RetryConfig. The three readers build
 * on one another: read_retry_config_object takes an object only, read_step_retry_config adds "no
 * policy" for null and undefined, and read_retry_config_or_default turns that empty result into
 * the default policy. Writing goes the other way, with delays crossing as JavaScript numbers both
 * ways.
 */
#include "node/types/retry_config.hpp"

#include <cmath>
#include <limits>

#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::types {
namespace {

// Milliseconds given as a JavaScript number: truncated toward zero, negative and NaN as 0,
// 2^64 and beyond as the largest count.
std::uint64_t delay_ms(double value) {
  // The negated test also catches NaN, which compares false with everything; casting NaN to an
  // integer would be undefined.
  if (!(value > 0)) return 0;
  // The bound is 2^64 because the largest 64-bit count has no exact double. Casting from 2^64 up
  // would be undefined, so those values stop here.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

napi::Result<llm::RetryConfig> read_retry_config_object(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsRetryConfig");
  auto max_retries = read.optional<std::uint32_t>("maxRetries");
  if (!max_retries) return std::unexpected(std::move(max_retries.error()));
  auto initial_delay = read.optional<double>("initialDelayMs");
  if (!initial_delay) return std::unexpected(std::move(initial_delay.error()));
  auto max_delay = read.optional<double>("maxDelayMs");
  if (!max_delay) return std::unexpected(std::move(max_delay.error()));
  auto honor_retry_after = read.optional<bool>("honorRetryAfter");
  if (!honor_retry_after) return std::unexpected(std::move(honor_retry_after.error()));
  auto jitter = read.optional<bool>("jitter");
  if (!jitter) return std::unexpected(std::move(jitter.error()));
  return llm::RetryConfig{
      .max_retries = max_retries->value_or(0),
      .initial_delay_ms = delay_ms(initial_delay->value_or(0)),
      .max_delay_ms = delay_ms(max_delay->value_or(0)),
      .honor_retry_after = honor_retry_after->value_or(true),
      .jitter = jitter->value_or(true),
  };
}

napi::Result<napi_value> retry_config_to_js(napi_env env, const llm::RetryConfig& config) {
  napi::ResultObject out(env);
  out.required("maxRetries", config.max_retries)
      .required("initialDelayMs", static_cast<double>(config.initial_delay_ms))
      .required("maxDelayMs", static_cast<double>(config.max_delay_ms))
      .required("honorRetryAfter", config.honor_retry_after)
      .required("jitter", config.jitter);
  return out.finish();
}

napi::Result<std::optional<llm::RetryConfig>> read_step_retry_config(napi_env env,
                                                                     napi_value value) {
  // Nullish values must be sorted out first, since the object reader fails on them.
  auto none = napi::is_nullish(env, value);
  if (!none) return std::unexpected(std::move(none.error()));
  if (*none) return std::optional<llm::RetryConfig>();
  auto config = read_retry_config_object(env, value);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<llm::RetryConfig>(*config);
}

napi::Result<llm::RetryConfig> read_retry_config_or_default(napi_env env, napi_value value) {
  auto config = read_step_retry_config(env, value);
  if (!config) return std::unexpected(std::move(config.error()));
  // The default replaces a missing argument only, never missing keys: undefined gives 3 retries,
  // but {} has already been read as a config with 0.
  return config->value_or(llm::RetryConfig{});
}

}  // namespace vornek::node::types
