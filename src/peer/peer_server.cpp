#include "peer/peer_server.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "codec/record.hpp"
#include "core/step_registry.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/stop_event.hpp"
#include "peer/peer_error.hpp"
#include "peer/records.hpp"
#include "peer/records_compact.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::peer {
namespace {

using runtime::Awaitable;
using telemetry::Level;

constexpr std::string_view kServerTarget = "vornek_peer::server";

PeerAnswer fail(PeerStatus status, std::string message) {
  return PeerAnswer{status, std::move(message), {}};
}

PeerAnswer answer(std::vector<std::uint8_t> payload) {
  return PeerAnswer{PeerStatus::Ok, {}, std::move(payload)};
}

// Decoding and the version check, the first two steps of every working handler.
template <class Request>
std::expected<Request, PeerAnswer> open_request(std::span<const std::uint8_t> payload) {
  auto request = from_compact<Request>(payload);
  if (!request) {
    return std::unexpected(fail(PeerStatus::InvalidArgument,
                                "failed to decode binary payload: " + request.error().message()));
  }
  if (request->envelope_version > kEnvelopeVersion) {
    return std::unexpected(
        fail(PeerStatus::FailedPrecondition,
             PeerError::envelope_version(request->envelope_version, kEnvelopeVersion).message()));
  }
  return std::move(*request);
}

std::string step_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", ids[i]);
  }
  return out + "]";
}

std::uint64_t now_epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A run that failed or timed out answers with its error and nothing else.
PeerAnswer run_error_answer(std::string error) {
  SubWorkflowResponse response;
  response.error = std::move(error);
  return answer(to_compact(response));
}

Awaitable<std::optional<core::RunOutcome>> receive(core::ResultReceiver receiver) {
  auto receiving = receiver.recv();
  co_return co_await std::move(receiving);
}

// Waits for the run's outcome, for at most `limit` seconds when given. An outcome already there
// wins even over a limit of 0. None when the limit passed.
Awaitable<std::optional<core::RunOutcome>> await_outcome(core::ResultReceiver receiver,
                                                         std::optional<std::uint64_t> limit) {
  if (!limit) {
    auto outcome = co_await receive(std::move(receiver));
    if (!outcome)
      co_return core::RunOutcome(std::unexpected(core::WorkflowError::channel_closed()));
    co_return std::move(*outcome);
  }
  // A bound past a century is no bound the clock can hold; it waits as long as one would.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  auto racing = runtime::abandon_after(std::chrono::seconds(std::min(*limit, kLongest)),
                                       receive(std::move(receiver)));
  auto outcome = co_await std::move(racing);
  if (!outcome) co_return std::nullopt;
  if (!*outcome) co_return core::RunOutcome(std::unexpected(core::WorkflowError::channel_closed()));
  co_return std::move(**outcome);
}

// Moves the run's serializable entries into the server's registry and describes each one.
// An entry the server's registry has no room for stays behind and is released with the run.
Awaitable<std::map<common::Uuid, core::RemoteRefDescriptor>> keep_run_refs(
    std::shared_ptr<const PeerServer> server, std::shared_ptr<core::SessionRefRegistry> run_refs) {
  auto listing = run_refs->serializable_entries();
  auto entries = co_await std::move(listing);
  const std::uint64_t now = now_epoch_ms();
  std::map<common::Uuid, core::RemoteRefDescriptor> out;
  for (auto& [key, view] : entries) {
    auto moving = server->session_refs()->transfer_ref(*run_refs, key);
    auto moved = co_await std::move(moving);
    if (!moved) continue;
    out.emplace(key, core::RemoteRefDescriptor{server->node_id(), view->type_tag(), now});
  }
  co_return out;
}

Awaitable<void> release_all(std::shared_ptr<core::SessionRefRegistry> run_refs) {
  auto draining = run_refs->drain();
  [[maybe_unused]] auto released = co_await std::move(draining);
}

}  // namespace

PeerServer::PeerServer(std::string node_id)
    : node_id_(std::move(node_id)), session_refs_(std::make_shared<core::SessionRefRegistry>()) {}

Awaitable<PeerAnswer> invoke_sub_workflow(std::shared_ptr<const PeerServer> server,
                                          std::vector<std::uint8_t> payload) {
  auto opened = open_request<SubWorkflowRequest>(payload);
  if (!opened) co_return std::move(opened.error());
  SubWorkflowRequest request = std::move(*opened);
  VORNEK_DEBUG(kServerTarget, "received invoke_sub_workflow",
               field("workflow", request.workflow_name),
               field("steps", step_list_text(request.step_ids)));

  // Steps are checked before anything else is looked at, so an unknown one is what is reported.
  for (const auto& id : request.step_ids) {
    if (core::lookup_step_builder(id)) continue;
    VORNEK_WARN(kServerTarget, "unknown step in invoke_sub_workflow", field("step_id", id));
    co_return fail(PeerStatus::NotFound, PeerError::unknown_step(id).message());
  }
  auto workflow = core::Workflow::build_from_step_ids(request.workflow_name, request.step_ids);
  if (!workflow) {
    co_return fail(PeerStatus::Internal, "workflow build failed: " + workflow.error().message());
  }
  auto input = codec::from_text<codec::JsonValue>(request.input_json);
  if (!input) {
    co_return fail(PeerStatus::InvalidArgument, "invalid input JSON: " + input.error().message());
  }

  auto run_refs = std::make_shared<core::SessionRefRegistry>();
  auto starting = core::Workflow::run(*workflow, std::move(*input), run_refs);
  auto handler = co_await std::move(starting);
  if (!handler) {
    co_return fail(PeerStatus::Internal, "workflow run failed: " + handler.error().message());
  }
  auto receiver = handler->take_result_receiver();
  auto waiting = await_outcome(std::move(*receiver), request.timeout_secs);
  auto outcome = co_await std::move(waiting);

  if (!outcome) {
    // Nobody waits for the run any more: it is stopped rather than left to go on unbounded.
    (void)handler->abort();
    co_await release_all(run_refs);
    co_return run_error_answer(fmt::format("workflow timed out after {}s", *request.timeout_secs));
  }
  if (!*outcome) {
    const std::string error = outcome->error().message();
    VORNEK_ERROR(kServerTarget, "workflow execution error", field("e", error));
    co_await release_all(run_refs);
    co_return run_error_answer("workflow error: " + error);
  }

  SubWorkflowResponse response;
  // The loop hands over a StopEvent for every run that ends without error.
  const auto* stop = dynamic_cast<const events::StopEvent*>(outcome->value().get());
  const std::string result = codec::to_text(stop ? stop->result() : codec::JsonValue());
  response.result_json = llm::ByteString{{result.begin(), result.end()}};
  auto keeping = keep_run_refs(server, run_refs);
  response.remote_refs = co_await std::move(keeping);
  co_await release_all(run_refs);
  VORNEK_DEBUG(kServerTarget, "invoke_sub_workflow completed",
               field("workflow", request.workflow_name),
               field("refs", response.remote_refs.size()));
  co_return answer(to_compact(response));
}

Awaitable<PeerAnswer> deref_session_ref(std::shared_ptr<const PeerServer> server,
                                        std::vector<std::uint8_t> payload) {
  auto opened = open_request<DerefRequest>(payload);
  if (!opened) co_return std::move(opened.error());
  const std::string key = opened->ref_uuid.to_string();
  VORNEK_DEBUG(kServerTarget, "received deref_session_ref", field("key", key));
  // The registry's lock is held for the look-up only; the view keeps the object alive.
  auto looking = server->session_refs()->get_serializable(opened->ref_uuid);
  auto view = co_await std::move(looking);
  if (!view) co_return fail(PeerStatus::NotFound, fmt::format("session ref {} not found", key));
  auto bytes = view->serialize();
  if (!bytes) {
    co_return fail(PeerStatus::Internal, fmt::format("serialization of session ref {} failed: {}",
                                                     key, bytes.error().message()));
  }
  co_return answer(to_compact(DerefResponse{kEnvelopeVersion, llm::ByteString{std::move(*bytes)}}));
}

Awaitable<PeerAnswer> release_session_ref(std::shared_ptr<const PeerServer> server,
                                          std::vector<std::uint8_t> payload) {
  auto opened = open_request<ReleaseRequest>(payload);
  if (!opened) co_return std::move(opened.error());
  VORNEK_DEBUG(kServerTarget, "received release_session_ref",
               field("key", opened->ref_uuid.to_string()));
  auto removing = server->session_refs()->remove(opened->ref_uuid);
  core::LiveObject removed = co_await std::move(removing);
  co_return answer(to_compact(ReleaseResponse{kEnvelopeVersion, static_cast<bool>(removed)}));
}

PeerAnswer stream_sub_workflow_events() {
  return fail(PeerStatus::Unimplemented,
              "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)");
}

}  // namespace vornek::peer
