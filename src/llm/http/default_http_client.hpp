#pragma once
// The built-in HTTP transport, on libcurl (curl_transport.hpp). Built once per provider (or other
// user) from its settings and shared by everything that provider sends.
//
// TLS certificates are always verified, against the system's roots, or those named by
// SSL_CERT_FILE and SSL_CERT_DIR when they are set at construction. Only http and https URLs
// are sent.

#include <expected>
#include <memory>
#include <string>

#include "llm/http/http_client.hpp"
#include "llm/http/http_client_config.hpp"

namespace vornek::llm {

namespace detail {
struct TransferSettings;
}

class DefaultHttpClient final : public HttpClient,
                                public std::enable_shared_from_this<DefaultHttpClient> {
 public:
  //! Never fails: settings that cannot be used (a user agent with a control byte) give a client
  //! without time limits or user agent. The settings are kept as given.
  static std::shared_ptr<DefaultHttpClient> from_config(HttpClientConfig config);

  ~DefaultHttpClient() override;

  const HttpClientConfig& config() const noexcept { return config_; }

  std::string debug_string() const override;
  runtime::Awaitable<std::expected<HttpResponse, LlmError>> send(HttpRequest request) override;
  //! The request's time limit holds until the response head has arrived, then for each wait
  //! for more body bytes; time in which the reader leaves the stream paused does not count.
  runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>> send_streaming(
      HttpRequest request) override;

 private:
  DefaultHttpClient(HttpClientConfig config, std::unique_ptr<detail::TransferSettings> settings);

  HttpClientConfig config_;
  std::unique_ptr<const detail::TransferSettings> settings_;  //!< what the transfers use
};

}  // namespace vornek::llm
