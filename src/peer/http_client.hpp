#pragma once
// HttpPeerClient: the peer calls over HTTP with JSON bodies instead of gRPC. Each call is one
// POST of a request record to the peer's base URL followed by the call's path, with the headers
// "Content-Type: application/json" and "X-Vornek-Peer-Node-Id: {node id}" in that order and
// nothing else of its own; a 2xx answer's body is the response record. Every failure is a
// Transport PeerError: "http transport: …" (the transport's failure, also a header it refuses),
// "json serialize: …", "json deserialize: …" or "HTTP {status} from {path}: {detail}", where
// the detail is the "error" member of a JSON error body, else the body as text, cut at 4096
// bytes. A call needs the client to itself: its owner serialises callers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "llm/http/http_client.hpp"
#include "peer/peer_error.hpp"
#include "peer/records.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::peer {

class HttpPeerClient {
 public:
  //! `base_url` is kept as given; its trailing slashes are dropped when a call's URL is made.
  HttpPeerClient(std::string base_url, std::string node_id,
                 std::shared_ptr<llm::HttpClient> transport);

  runtime::Awaitable<std::expected<SubWorkflowResponse, PeerError>> invoke_sub_workflow(
      SubWorkflowRequest request);
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, PeerError>> deref_session_ref(
      common::Uuid key);
  runtime::Awaitable<std::expected<bool, PeerError>> release_session_ref(common::Uuid key);

 private:
  //! Posts `body` to `path` and reads a 2xx answer's body as a `Response`.
  template <class Response>
  runtime::Awaitable<std::expected<Response, PeerError>> post_json(std::string_view path,
                                                                   std::string body);

  std::string base_url_;
  std::string node_id_;
  std::shared_ptr<llm::HttpClient> transport_;
};

}  // namespace vornek::peer
