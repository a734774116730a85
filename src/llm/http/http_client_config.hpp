#pragma once
// The settings of one HTTP client.

#include <optional>
#include <string>

#include "common/duration.hpp"

namespace vornek::llm {

struct HttpClientConfig {
  //! How long a request may take; absent: no limit. A streamed request is held to it until its
  //! response head arrives, and then for each wait for more of the body.
  std::optional<common::Duration> request_timeout;
  //! How long setting up a connection may take; absent: no limit of ours.
  std::optional<common::Duration> connect_timeout;
  //! Sent as the User-Agent header of every request that names none itself.
  std::optional<std::string> user_agent;

  //! What the cloud providers build their clients with: 60 s per request, 10 s to connect.
  static HttpClientConfig provider_defaults();

  friend bool operator==(const HttpClientConfig&, const HttpClientConfig&) = default;
};

}  // namespace vornek::llm
