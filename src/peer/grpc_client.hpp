#pragma once
// PeerGrpcClient: the calling side of the gRPC peer service, one channel to one peer. Each call
// is one unary exchange carrying a compact record; nothing else goes on the wire (no metadata,
// no deadline, no compression), and no answer's envelope version is checked. A call needs the
// client to itself: its owner serialises callers. gRPC stays inside the .cpp file.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "peer/peer_error.hpp"
#include "peer/records.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::peer {

class PeerGrpcClient {
 public:
  struct Channel;

  explicit PeerGrpcClient(std::unique_ptr<Channel> channel, std::string node_id);
  ~PeerGrpcClient();
  PeerGrpcClient(const PeerGrpcClient&) = delete;
  PeerGrpcClient& operator=(const PeerGrpcClient&) = delete;

  //! Opens a plain-text channel to `endpoint` ("http://host:port", an IPv6 host in brackets)
  //! and waits until it is connected. Transport "invalid URI" for an empty endpoint or one
  //! holding a blank; Transport "transport error" for any other scheme, or when the connection
  //! cannot be made. `node_id` only labels the diagnostic events.
  static runtime::Awaitable<std::expected<std::unique_ptr<PeerGrpcClient>, PeerError>> connect(
      std::string endpoint, std::string node_id);

  //! The peer's answer, decoded; its `error` is the run's, not a failure of the call.
  runtime::Awaitable<std::expected<SubWorkflowResponse, PeerError>> invoke_sub_workflow(
      SubWorkflowRequest request);
  //! The serialized form of the object under `key` on the peer.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, PeerError>> deref_session_ref(
      common::Uuid key);
  //! Whether the peer released an object under `key`.
  runtime::Awaitable<std::expected<bool, PeerError>> release_session_ref(common::Uuid key);

 private:
  enum class Method : std::uint8_t { Invoke, Deref, Release };
  //! One unary call: the answer's payload, or Transport with the status's text.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, PeerError>> call(
      Method method, std::vector<std::uint8_t> payload);

  std::unique_ptr<Channel> channel_;
  std::string node_id_;
};

}  // namespace vornek::peer
