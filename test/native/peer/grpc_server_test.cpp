#include "peer/grpc_server.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../free_port.hpp"
#include "../runtime/async_support.hpp"
#include "core/context.hpp"
#include "core/step_registry.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "peer/grpc_client.hpp"
#include "peer/peer_server.hpp"
#include "peer/records.hpp"
#include "runtime/oneshot.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace grpc_server_test {
namespace {

using namespace vornek;
using runtime::testing::finish;
using Outcome = std::expected<core::StepOutput, core::WorkflowError>;

// What the held step waits on: the test learns that the step runs, and lets it end only when it
// chooses to. One per test; steps are built from a plain function, hence the global.
struct Gate {
  std::mutex mutex;
  std::promise<void> entered;
  std::optional<runtime::OneshotReceiver<int>> release;
};
Gate* current_gate = nullptr;

runtime::Awaitable<Outcome> held(events::EventBox, core::Context) {
  std::optional<runtime::OneshotReceiver<int>> release;
  {
    std::lock_guard lock(current_gate->mutex);
    release = std::move(current_gate->release);
    current_gate->entered.set_value();
  }
  auto waiting = release->recv();
  (void)co_await std::move(waiting);
  co_return core::StepOutput::single(std::make_unique<events::StopEvent>(nlohmann::json()));
}

core::StepRegistration held_step() {
  return core::StepRegistration{
      .name = "held",
      .accepts = {events::StartEvent::type_name},
      .handler = std::make_shared<const core::StepHandlerFn>(held),
  };
}

using Serving = runtime::JoinHandle<std::expected<void, peer::PeerError>>;

// A serving peer server and a client connected to it.
struct Served {
  Serving serving;
  std::unique_ptr<peer::PeerGrpcClient> client;
};

std::optional<Served> serve_and_connect(runtime::Runtime& runtime) {
  // A port taken since it was found free fails the serve; another is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string endpoint = "127.0.0.1:" + std::to_string(vornek::testing::free_port());
    Served served{
        runtime::spawn(runtime, peer::serve_peer(std::make_shared<const peer::PeerServer>("node-a"),
                                                 *peer::parse_socket_address(endpoint))),
        nullptr};
    // The listener is bound on a worker; the client fails at once while nothing listens.
    runtime::testing::eventually([&] {
      if (served.serving.is_finished()) return true;
      auto connected = runtime::testing::block_on(
          runtime, peer::PeerGrpcClient::connect("http://" + endpoint, "node-b"));
      if (connected && *connected) served.client = std::move(**connected);
      return served.client != nullptr;
    });
    if (served.client) return served;
  }
  return std::nullopt;
}

TEST(PeerGrpcServer, StoppingAnswersTheCallsInFlightUnavailable) {
  core::StepDeserializerRegistry::global().register_step("grpc-server-test::held", held_step);
  Gate gate;
  auto [release, released] = runtime::oneshot<int>();
  gate.release = std::move(released);
  current_gate = &gate;
  auto runtime = runtime::testing::make_runtime();
  auto served = serve_and_connect(*runtime);
  ASSERT_TRUE(served) << "no server to call";

  peer::SubWorkflowRequest request;
  request.workflow_name = "held";
  request.step_ids = {"grpc-server-test::held"};
  request.input_json = "{}";
  auto calling = runtime::spawn(*runtime, served->client->invoke_sub_workflow(request));
  ASSERT_EQ(gate.entered.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);

  served->serving.abort();
  const auto stopped = finish(served->serving);
  const auto answered = finish(calling);
  // Whatever happened, let the held step end, so that a server still waiting for it stops.
  release.send(1);
  ASSERT_FALSE(stopped) << "the server stopped of itself";
  EXPECT_TRUE(stopped.error().is_cancelled()) << stopped.error().message();
  ASSERT_TRUE(answered) << answered.error().message();
  ASSERT_FALSE(*answered);
  EXPECT_EQ(answered->error().message(),
            "gRPC transport error: code: 'The service is currently unavailable', message: "
            "\"peer server is shutting down\"");
}

}  // namespace
}  // namespace grpc_server_test
