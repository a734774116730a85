/*
 * Builds the Hub settings in two steps: HubEnvironment::current gathers raw values from the
 * process and the token file, then hub_settings chooses among them and checks the choice without
 * reading either again. An override wins for the token and the staging directory; the endpoint has
 * none. Staging directory, endpoint and token are settled in that order, and the first failure is
 * the one returned.
 */
#include "model_cache/hub_settings.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "common/ascii_case.hpp"
#include "common/blocking_file.hpp"
#include "common/debug_quote.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "llm/http/header_rules.hpp"
#include "model_cache/home_directory.hpp"

namespace vornek::model_cache {

namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

// A variable set to nothing gives "" and not none. So an empty HF_TOKEN still keeps the token file
// from being used, and an empty HF_ENDPOINT is refused and not replaced by the default.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// "http://host[:port][/path]" or https, with a host, no user information and nothing that
// cannot stand in a URL. The transport parses it properly when it is used; this keeps a
// credential-bearing or non-web endpoint from ever being used at all.
bool is_usable_endpoint(std::string_view endpoint) {
  std::string_view rest;
  if (common::starts_with_ascii_nocase(endpoint, "https://")) {
    rest = endpoint.substr(8);
  } else if (common::starts_with_ascii_nocase(endpoint, "http://")) {
    rest = endpoint.substr(7);
  } else {
    return false;
  }
  // The paths of every request are appended to it: a query or fragment would swallow them.
  for (char c : endpoint) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses blanks, control characters, DEL and non-ASCII bytes along with the two delimiters.
    if (b <= 0x20 || b >= 0x7F || c == '?' || c == '#') return false;
  }
  // The authority ends at the first '/', or at the end if there is none, so an '@' in the path is
  // allowed and one before it is not.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return !authority.empty() && authority.front() != ':' &&
         authority.find('@') == std::string_view::npos;
}

std::string hub_endpoint(const std::optional<std::string>& configured) {
  std::string endpoint(configured ? *configured : std::string(kDefaultEndpoint));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::optional<std::string> hub_token(const HubEnvironment& environment,
                                     const HubOverrides& overrides) {
  // Taken as given, even when empty. An HF_TOKEN that is not UTF-8 is passed over below, and the
  // token file gets its turn.
  if (overrides.hf_token) return overrides.hf_token;
  if (environment.hf_token && common::utf8_valid(*environment.hf_token)) {
    return environment.hf_token;
  }
  if (environment.token_file) {
    // A token file often ends in a line break, which a header value cannot hold.
    const std::string_view trimmed = common::trim_unicode_white_space(*environment.token_file);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

std::string HubSettings::debug_string() const {
  return fmt::format("HubSettings {{ endpoint: {}, token: {}, staging_dir: {} }}",
                     common::debug_quote(endpoint),
                     token ? fmt::format("Some({})", token->debug_string()) : std::string("None"),
                     common::debug_quote(staging_dir));
}

HubEnvironment HubEnvironment::current() {
  HubEnvironment environment;
  environment.hf_endpoint = environment_value("HF_ENDPOINT");
  environment.hf_token = environment_value("HF_TOKEN");
  environment.home = home_directory();
  if (environment.home) {
    // A token file too large to be a token is not read at all.
    const std::string path = *environment.home + "/.cache/huggingface/token";
    // A failure to size, open or read the file leaves token_file unset, just as if there were no
    // file, so none of them stops the settings from being made.
    auto size = common::file_size_of(path);
    if (size && *size <= 64 * 1024) {
      auto file = common::BlockingFile::open_regular_read(path);
      std::string text;
      if (file && file->read_to_end(text)) environment.token_file = std::move(text);
    }
  }
  return environment;
}

std::expected<HubSettings, std::string> hub_settings(const HubEnvironment& environment,
                                                     const HubOverrides& overrides) {
  HubSettings settings;
  // The home directory matters only without an override, so a caller that names a staging
  // directory can do without one.
  if (overrides.staging_dir) {
    settings.staging_dir = *overrides.staging_dir;
  } else if (environment.home) {
    settings.staging_dir = *environment.home + "/.cache/huggingface/hub";
  } else {
    return std::unexpected(std::string("could not determine home directory for the Hub cache"));
  }
  settings.endpoint = hub_endpoint(environment.hf_endpoint);
  if (!is_usable_endpoint(settings.endpoint)) {
    return std::unexpected(
        std::string("HF_ENDPOINT is not an http or https URL without user information"));
  }
  if (std::optional<std::string> token = hub_token(environment, overrides)) {
    // Tested with its prefix, as it will be sent. The refusal leaves the token out of its text.
    if (!llm::is_valid_header_value("Bearer " + *token)) {
      return std::unexpected(std::string("the Hub token is not a valid header value"));
    }
    settings.token.emplace(std::move(*token));
  }
  return settings;
}

std::expected<HubSettings, std::string> hub_settings_from_environment(
    const HubOverrides& overrides) {
  return hub_settings(HubEnvironment::current(), overrides);
}

}  // namespace vornek::model_cache
