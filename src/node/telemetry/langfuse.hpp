#pragma once
// Langfuse in JavaScript: the `LangfuseConfig` class and `initLangfuse`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_string.hpp"
#include "napi/error.hpp"
#include "telemetry/langfuse.hpp"

namespace vornek::node::telemetry_area {

//! The native value of a `LangfuseConfig` instance, fixed at construction.
struct JsLangfuseConfig {
  static constexpr std::string_view kJsName = "LangfuseConfig";
  static constexpr std::string_view kNativePath =
      "vornek_node::telemetry::langfuse::JsLangfuseConfig";
  std::string public_key;
  common::SecretString secret_key;
  std::optional<std::string> host;
  std::uint64_t batch_size = 100;
  std::uint64_t flush_interval_ms = 5000;
};

//! A copy of the settings of a `LangfuseConfig` argument; anything else fails with "Failed to
//! recover `JsLangfuseConfig` type from napi value".
napi::Result<telemetry::LangfuseConfig> langfuse_config_argument(napi_env env, napi_value value);

//! Declares `LangfuseConfig`, exports `initLangfuse`, then commits the class's members.
void register_langfuse();

}  // namespace vornek::node::telemetry_area
