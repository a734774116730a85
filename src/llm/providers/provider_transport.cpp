/*
 * Each call given null builds a separate client, so providers share a transport only when handed
 * one.
 */
#include "llm/providers/provider_transport.hpp"

#include "llm/http/default_http_client.hpp"

namespace vornek::llm {

std::shared_ptr<HttpClient> provider_transport(std::shared_ptr<HttpClient> given) {
  if (given) return given;
  return DefaultHttpClient::from_config(HttpClientConfig::provider_defaults());
}

}  // namespace vornek::llm
