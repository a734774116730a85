#pragma once
// What a cloud provider's constructor takes besides its settings: the transport to send through.
// Every constructor accepts one; given none (null) it builds its own DefaultHttpClient with the
// provider settings (60 s per request, 10 s to connect, no user agent). Tests hand in a
// transport of their own; JavaScript hands in its HttpClient.

#include <memory>

namespace vornek::llm {

class HttpClient;

//! `given`, or a new DefaultHttpClient built from HttpClientConfig::provider_defaults().
std::shared_ptr<HttpClient> provider_transport(std::shared_ptr<HttpClient> given);

}  // namespace vornek::llm
