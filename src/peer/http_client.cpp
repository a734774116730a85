#include "peer/http_client.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <utility>

#include "common/utf8.hpp"
#include "llm/error_body.hpp"
#include "llm/http/http_response.hpp"
#include "llm/llm_error.hpp"
#include "llm/provider_http_details.hpp"
#include "peer/records_json.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::peer {
namespace {

using runtime::Awaitable;

constexpr std::string_view kHttpTarget = "vornek_peer::http_client";

// The longest answer decoded: eight times the most a gRPC peer's message may hold (4 MiB), for
// the JSON form of the same records (a byte array takes up to four characters a byte). A record
// decoded from JSON can take some sixteen bytes of memory per byte of text (maps of short keys),
// so a longer answer, which the transport takes up to 256 MiB, is refused before it is decoded.
constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;

// What a failed answer says: the "error" member of an error body, else the body as text. Either
// is cut at 4096 bytes, so a large body cannot make an unbounded message.
std::string failure_detail(const std::vector<std::uint8_t>& body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = llm::ErrorBody::deserialize(text);
  return llm::truncate_reply_body(parsed ? std::move(parsed->error) : common::utf8_lossy(text));
}

}  // namespace

HttpPeerClient::HttpPeerClient(std::string base_url, std::string node_id,
                               std::shared_ptr<llm::HttpClient> transport)
    : base_url_(std::move(base_url)),
      node_id_(std::move(node_id)),
      transport_(std::move(transport)) {}

template <class Response>
Awaitable<std::expected<Response, PeerError>> HttpPeerClient::post_json(std::string_view path,
                                                                        std::string body) {
  std::string url = base_url_;
  while (url.ends_with('/')) url.pop_back();
  url += path;
  llm::HttpRequest request{
      .method = llm::HttpMethod::Post,
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"}, {"X-Vornek-Peer-Node-Id", node_id_}},
      .query_params = {},
      .body = std::move(body)};
  auto sending = transport_->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    co_return std::unexpected(
        PeerError::transport("http transport: " + response.error().message()));
  }
  if (!llm::is_success_status(response->status)) {
    co_return std::unexpected(PeerError::transport(fmt::format(
        "HTTP {} from {}: {}", response->status, path, failure_detail(response->body))));
  }
  if (response->body.size() > kMaxAnswerBytes) {
    co_return std::unexpected(PeerError::transport(fmt::format(
        "http transport: the answer from {} is longer than {} bytes", path, kMaxAnswerBytes)));
  }
  const std::string_view text(reinterpret_cast<const char*>(response->body.data()),
                              response->body.size());
  auto record = from_json<Response>(text);
  if (!record) {
    co_return std::unexpected(
        PeerError::transport("json deserialize: " + record.error().message()));
  }
  co_return std::move(*record);
}

Awaitable<std::expected<SubWorkflowResponse, PeerError>> HttpPeerClient::invoke_sub_workflow(
    SubWorkflowRequest request) {
  VORNEK_DEBUG(kHttpTarget, "invoking remote sub-workflow over http/json",
               field("node_id", node_id_), field("workflow", request.workflow_name));
  auto posting = post_json<SubWorkflowResponse>("/v1/peer/invoke_sub_workflow", to_json(request));
  co_return co_await std::move(posting);
}

Awaitable<std::expected<std::vector<std::uint8_t>, PeerError>> HttpPeerClient::deref_session_ref(
    common::Uuid key) {
  VORNEK_DEBUG(kHttpTarget, "dereferencing remote session ref over http/json",
               field("node_id", node_id_), field("key", key.to_string()));
  auto posting = post_json<DerefResponse>("/v1/peer/deref_session_ref",
                                          to_json(DerefRequest{kEnvelopeVersion, key}));
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->payload.bytes);
}

Awaitable<std::expected<bool, PeerError>> HttpPeerClient::release_session_ref(common::Uuid key) {
  VORNEK_DEBUG(kHttpTarget, "releasing remote session ref over http/json",
               field("node_id", node_id_), field("key", key.to_string()));
  auto posting = post_json<ReleaseResponse>("/v1/peer/release_session_ref",
                                            to_json(ReleaseRequest{kEnvelopeVersion, key}));
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->released;
}

}  // namespace vornek::peer
