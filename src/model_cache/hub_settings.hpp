#pragma once
// The settings every call to the Hub uses: the endpoint, the token and the staging directory (the
// Hub's own cache, in its standard layout). Read from the environment and the user's files, each
// rule in one place, so that downloads, listings and the model manager's requests agree:
//
// - endpoint: HF_ENDPOINT, else "https://huggingface.co"; trailing "/" dropped. It must be an
//   http or https URL without user information (a password there would leak into every error
//   text that shows a URL);
// - token: the caller's own when given, else HF_TOKEN when set (an empty one is sent as the
//   bare "Bearer "), else the content of HOME/.cache/huggingface/token, trimmed, when not empty;
//   a token that cannot be a header value is refused here, before any request;
// - staging directory: the caller's when given, else HOME/.cache/huggingface/hub (HOME, else the
//   account entry's home). HF_HOME is not read.

#include <expected>
#include <optional>
#include <string>

#include "common/secret_string.hpp"

namespace vornek::model_cache {

struct HubSettings {
  std::string endpoint;                       //!< without a trailing "/"
  std::optional<common::SecretString> token;  //!< sent as "Authorization: Bearer {token}"
  std::string staging_dir;

  //! "HubSettings { endpoint: .., token: Some(<redacted>) | None, staging_dir: .. }".
  std::string debug_string() const;
};

//! What a caller may set instead of the environment's choice.
struct HubOverrides {
  std::optional<std::string> hf_token;
  std::optional<std::string> staging_dir;
};

//! What the settings are made from: the environment's values (unset is none) and the token
//! file's content, read by the caller.
struct HubEnvironment {
  std::optional<std::string> hf_endpoint;
  std::optional<std::string> hf_token;
  std::optional<std::string> home;  //!< as home_directory() finds it
  std::optional<std::string> token_file;

  //! The process's environment, with the token file read from the home directory. Blocks on
  //! that read: call it on the blocking pool.
  static HubEnvironment current();
};

//! The settings, or why there can be none: "could not determine home directory for the Hub
//! cache", "HF_ENDPOINT is not an http or https URL without user information" or "the Hub token
//! is not a valid header value". No text holds the token.
std::expected<HubSettings, std::string> hub_settings(const HubEnvironment& environment,
                                                     const HubOverrides& overrides = {});

//! hub_settings(HubEnvironment::current(), overrides). Blocks: call it on the blocking pool.
std::expected<HubSettings, std::string> hub_settings_from_environment(
    const HubOverrides& overrides = {});

}  // namespace vornek::model_cache
