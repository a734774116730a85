#pragma once
// PeerServer: what the peer service does with one call, apart from gRPC (peer/grpc_server.hpp
// carries the calls to and from these handlers). Another node asks it to run a workflow made of
// steps registered here, then fetches or releases the session references that the run left here.
//
// Each invocation runs on a registry of its own. Once the run has ended with its StopEvent, the
// serializable entries it made move into the server's registry under their keys and the answer
// lists exactly those; everything else of the run, and everything of a run that failed or timed
// out, is released with it. So a caller learns only its own run's keys, and references nobody
// can reach do not fill the server's registry.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/session_ref.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::peer {

//! The gRPC status codes the handlers answer with.
enum class PeerStatus : std::uint8_t {
  Ok = 0,
  InvalidArgument = 3,
  NotFound = 5,
  FailedPrecondition = 9,
  Unimplemented = 12,
  Internal = 13,
};

//! One handler's answer: with Ok, the encoded response record; otherwise the status message.
struct PeerAnswer {
  PeerStatus status = PeerStatus::Ok;
  std::string message;
  std::vector<std::uint8_t> payload;
};

class PeerServer {
 public:
  //! A server for node `node_id` (written into the descriptors it hands out) with an empty
  //! registry.
  explicit PeerServer(std::string node_id);

  const std::string& node_id() const noexcept { return node_id_; }
  const std::shared_ptr<core::SessionRefRegistry>& session_refs() const noexcept {
    return session_refs_;
  }

 private:
  std::string node_id_;
  std::shared_ptr<core::SessionRefRegistry> session_refs_;
};

// The handlers take the request record's compact bytes. They must run on a runtime worker; the
// server is shared with the call so that it outlives it.

runtime::Awaitable<PeerAnswer> invoke_sub_workflow(std::shared_ptr<const PeerServer> server,
                                                   std::vector<std::uint8_t> payload);
runtime::Awaitable<PeerAnswer> deref_session_ref(std::shared_ptr<const PeerServer> server,
                                                 std::vector<std::uint8_t> payload);
runtime::Awaitable<PeerAnswer> release_session_ref(std::shared_ptr<const PeerServer> server,
                                                   std::vector<std::uint8_t> payload);
//! Unimplemented, always: events are not streamed to peers yet.
PeerAnswer stream_sub_workflow_events();

}  // namespace vornek::peer
