// The control-plane client against the fake control plane: what goes on the wire (records,
// bearer header), how answers and failures come back, and that one client's exchanges take
// turns while its open streams hold nothing.

#include "controlplane/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../temp_dir.hpp"
#include "common/grpc_process.hpp"
#include "controlplane/envelope.hpp"
#include "controlplane/model_server/model_client.hpp"
#include "controlplane/records.hpp"
#include "fake_control_plane.hpp"
#include "socket_keepalive.hpp"

namespace controlplane_client_test {

namespace {

using namespace vornek;
using namespace vornek::controlplane;
using controlplane_fake::FakeControlPlane;
using controlplane_fake::StreamScript;
using controlplane_fake::UnaryAnswer;
using controlplane_test_sockets::keepalive_of_sockets_to;
using controlplane_test_sockets::port_of;
using runtime::testing::value_of;
using Kind = core::WorkflowError::Kind;

// Sets or clears VORNEK_PEER_TOKEN for one test.
class TokenEnv {
 public:
  // Null and the empty string are different cases: null removes the variable, while "" leaves it
  // set to an empty value.
  explicit TokenEnv(const char* value) {
    if (value) {
      ::setenv("VORNEK_PEER_TOKEN", value, 1);
    } else {
      ::unsetenv("VORNEK_PEER_TOKEN");
    }
  }
  // Leaves the variable unset whatever it held before, which also clears a value the test body set
  // by hand after construction.
  ~TokenEnv() { ::unsetenv("VORNEK_PEER_TOKEN"); }
};

common::Uuid run_one() {
  common::Uuid::Bytes b{};
  b[15] = 1;
  return common::Uuid(b);
}

// The text goes into the record as it is, without being parsed, so a test can pass an empty or
// malformed output and see what the client makes of it.
UnaryAnswer run_info_answer(std::string output_json) {
  RunInfoWire info;
  info.run_id = run_one();
  info.status = RunStatus::Completed;
  info.output_json = std::move(output_json);
  return {grpc::Status::OK, to_compact(info)};
}

// A port that refuses connections: bound and never listening, and held for the test's time so
// that no other process on the machine can start serving on it meanwhile.
class RefusingPort {
 public:
  // The port is left at 0 when binding, so the system picks a free one, and getsockname then tells
  // which. There is no listen call, and that is what makes a connection attempt fail.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket gives the port back, so the object has to outlive the connection attempt
  // made against it.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Members are destroyed in reverse order, so the client goes first, while the runtime it was
// connected on still exists. Swapping the two would turn that around.
struct Connected {
  std::shared_ptr<runtime::Runtime> runtime;
  std::unique_ptr<ControlPlaneClient> client;
};

Connected connect_to(FakeControlPlane& fake, std::optional<common::SecretString> token) {
  Connected out{runtime::testing::make_runtime(), nullptr};
  auto connected = value_of(
      *out.runtime, ControlPlaneClient::connect(fake.endpoint(), std::nullopt, std::move(token)));
  // The function returns a value, so the ASSERT macros cannot be used in it. GoogleTest reports
  // the exception as a failure of the running test.
  if (!connected) throw std::runtime_error(connected.error().message());
  out.client = std::move(*connected);
  return out;
}

TEST(ControlPlaneClient, ConnectRefusesBadEndpointsAndDeadPorts) {
  auto runtime = runtime::testing::make_runtime();
  struct Row {
    std::string endpoint;
    bool tls;
    std::string message;
  };
  // The first three rows fail while the endpoint is parsed: empty, a space in the authority, no
  // scheme. An https or ftp scheme without TLS settings passes that step and fails as a plain
  // connect error. The last row fails on the combination of TLS and a unix socket, before it
  // matters that nothing serves the path.
  const Row rows[] = {
      {"", false, "gRPC transport error: invalid endpoint URI: invalid URI"},
      {"http://127.0.0.1 :1", false, "gRPC transport error: invalid endpoint URI: invalid URI"},
      {"127.0.0.1:1", false, "gRPC transport error: invalid endpoint URI: invalid URI"},
      {"https://127.0.0.1:1", false, "gRPC transport error: connect: transport error"},
      {"ftp://127.0.0.1:1", false, "gRPC transport error: connect: transport error"},
      {"unix:/tmp/none.sock", true,
       "TLS configuration error: cannot apply TLS config for unix domain socket"},
  };
  for (const auto& row : rows) {
    std::optional<peer::ClientTlsSettings> tls;
    // Default settings are enough here, because the presence of TLS settings is what the row is
    // about.
    if (row.tls) tls.emplace();
    auto connected =
        value_of(*runtime, ControlPlaneClient::connect(row.endpoint, tls, std::nullopt));
    ASSERT_FALSE(connected) << row.endpoint;
    EXPECT_EQ(connected.error().message(), row.message) << row.endpoint;
  }
  // Held until the end of the test, so the port stays taken and refusing during the attempt below.
  const RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port());
  auto connected =
      value_of(*runtime, ControlPlaneClient::connect(dead, std::nullopt, std::nullopt));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "gRPC transport error: connect: transport error");
}

// Both clients' connections probe a peer that went silent after 30 s, besides HTTP/2's pings:
// the options read back from the connected sockets.
TEST(ControlPlaneClient, ClientConnectionsKeepAliveOverTcp) {
  // The vector holds exactly one pair, so a result with no socket fails the comparison just as one
  // with wrong options or a second socket does.
  const std::vector<std::pair<int, int>> on_for_30s = {{1, 30}};
  {
    FakeControlPlane fake;
    // Not used by name again, but it keeps the client and its connection alive while the socket
    // options are read.
    Connected connected = connect_to(fake, std::nullopt);
    EXPECT_EQ(keepalive_of_sockets_to(port_of(fake.endpoint())), on_for_30s);
  }
  {
    FakeControlPlane fake;
    auto runtime = runtime::testing::make_runtime();
    auto client =
        value_of(*runtime, model_server::ModelClient::connect(fake.endpoint(), std::nullopt));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(keepalive_of_sockets_to(port_of(fake.endpoint())), on_for_30s);
  }
  {
    // A unix-domain socket takes no TCP options, and connects all the same.
    const vornek::testing::TempDir dir("vornek-keepalive");
    const std::string socket = "unix:" + dir.file("server.sock").string();
    // Must come before the server is built, since that is the first use of gRPC in this block.
    vornek::common::prepare_grpc();  // gRPC starts as the addon starts it
    grpc::ServerBuilder builder;
    grpc::CallbackGenericService no_methods;  // a server needs a service to start
    builder.RegisterCallbackGenericService(&no_methods);
    builder.AddListeningPort(socket, grpc::InsecureServerCredentials());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    auto runtime = runtime::testing::make_runtime();
    auto client = value_of(*runtime, model_server::ModelClient::connect(socket, std::nullopt));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    server->Shutdown();
  }
}

// An explicit token wins over the environment, even when it is empty: "" is sent as "Bearer " with
// nothing after it. An empty variable counts as no token, so no header is sent at all.
TEST(ControlPlaneClient, BearerComesFromTheTokenOrTheEnvironmentAtEachCall) {
  FakeControlPlane fake;
  fake.on_unary([](const auto&) { return run_info_answer(""); });
  struct Row {
    const char* env;
    std::optional<std::string> token;
    std::optional<std::string> sent;
  };
  const Row rows[] = {
      {"from-env", std::nullopt, "Bearer from-env"}, {"", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},         {"from-env", "", "Bearer "},
      {"from-env", "given", "Bearer given"},
  };
  for (const auto& row : rows) {
    // Set anew for each row, because the previous row ended with the variable changed and then
    // cleared.
    TokenEnv env(row.env);
    std::optional<common::SecretString> token;
    if (row.token) token.emplace(*row.token);
    auto c = connect_to(fake, token);
    // The fake records calls across the rows, so this row's two calls are found at before and
    // before + 1.
    const auto before = fake.calls().size();
    ASSERT_TRUE(value_of(*c.runtime, c.client->describe_workflow(run_one())));
    // The environment is read again by the next call.
    ::setenv("VORNEK_PEER_TOKEN", "changed", 1);
    ASSERT_TRUE(value_of(*c.runtime, c.client->describe_workflow(run_one())));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before].authorization, row.sent) << (row.env ? row.env : "unset");
    // A given token stays the same for the second call. Without one the new value is sent, even in
    // the rows whose first call carried no header.
    const auto second = row.token ? row.sent : std::optional<std::string>("Bearer changed");
    EXPECT_EQ(calls[before + 1].authorization, second);
  }
}

TEST(ControlPlaneClient, TokensGrpcCannotCarryFailBeforeSending) {
  FakeControlPlane fake;
  TokenEnv env(nullptr);
  // The last token needs its length of 3 spelled out; built from the literal alone it would stop
  // at the NUL and become the valid token "a".
  for (const std::string& token :
       std::vector<std::string>{"a\nb", "a\tb", "caf\xc3\xa9", std::string("a\0b", 3)}) {
    // Connecting succeeds with such a token. The fault only shows when a call builds its header.
    auto c = connect_to(fake, common::SecretString(token));
    auto typed = value_of(*c.runtime, c.client->describe_workflow(run_one()));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind(), Kind::Other);
    EXPECT_EQ(typed.error().message(), "invalid bearer header: failed to parse metadata value");
    // The same fault reaches the caller in two error types: describe_workflow reports it as a
    // WorkflowError of kind Other, while drain_worker and subscribe_all report it as
    // unauthenticated.
    auto stub = value_of(*c.runtime, c.client->drain_worker("n", false));
    ASSERT_FALSE(stub);
    EXPECT_EQ(stub.error().message(),
              "unauthenticated: invalid bearer header: failed to parse metadata value");
    auto stream = value_of(*c.runtime, c.client->subscribe_all({}));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), ControlPlaneError::Kind::Unauthenticated);
  }
  // Checked once after the loop, so it covers the three calls made with each of the four tokens.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(ControlPlaneClient, RequestsCarryTheirRecords) {
  FakeControlPlane fake;
  fake.on_unary([](const controlplane_fake::RecordedCall& call) {
    if (call.method == "ListWorkers") {
      // The workers are sent as "b" and then "a", so the checks by index below also show that the
      // client keeps the server's order. Only the second one has a load.
      ListWorkersResponse answer;
      answer.workers.push_back(WorkerInfoWire{
          3, "b", {{"llm", 1}}, {{"k", "v"}}, AdmissionFixed{4}, 2, std::nullopt, 7, "x"});
      answer.workers.push_back(WorkerInfoWire{
          3, "a", {}, {}, AdmissionReactive{}, 0, WorkerLoadWire{0.5f, {}, 10, 0}, 8, ""});
      return UnaryAnswer{grpc::Status::OK, to_compact(answer)};
    }
    // These two calls need nothing from the answer's body, so an empty payload with the default
    // status is enough.
    if (call.method == "DrainWorker" || call.method == "RespondToInput") return UnaryAnswer{};
    return run_info_answer("");
  });
  TokenEnv env(nullptr);
  auto c = connect_to(fake, std::nullopt);
  SubmitWorkflowArgs args;
  args.workflow_name = "w";
  // A JSON null input is not left out: it travels as the four-character text null, which the
  // expected bytes below spell out.
  args.input = nullptr;
  ASSERT_TRUE(value_of(*c.runtime, c.client->submit_workflow(args)));
  ASSERT_TRUE(value_of(*c.runtime, c.client->cancel_workflow(run_one())));
  auto workers = value_of(*c.runtime, c.client->list_workers());
  ASSERT_TRUE(workers);
  ASSERT_EQ(workers->size(), 2u);
  EXPECT_EQ((*workers)[0].node_id, "b");
  EXPECT_EQ((*workers)[0].tags.at("k"), "v");
  EXPECT_EQ((*workers)[1].load->vram_reserved_mb, 10u);
  ASSERT_TRUE(value_of(*c.runtime, c.client->drain_worker("node-7", true)));
  ASSERT_TRUE(value_of(
      *c.runtime, c.client->respond_to_input(run_one(), "req-1", nlohmann::json{{"ok", true}})));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "SubmitWorkflow");
  // The bytes are written by hand so that the layout itself is pinned, not just agreement between
  // encoder and decoder: 3, a count of 1 and "w", a zero, a count of 4 and "null", then six zero
  // bytes for what was not set.
  const std::vector<std::uint8_t> submit = {0x03, 0x01, 'w', 0x00, 0x04, 'n', 'u', 'l',
                                            'l',  0,    0,   0,    0,    0,   0};
  EXPECT_EQ(calls[0].payload, submit);
  EXPECT_EQ(calls[1].method, "CancelWorkflow");
  EXPECT_EQ(calls[1].payload, to_compact(RunIdRequest{3, run_one()}));
  // Listing workers has no arguments, so the leading 3 is the whole request.
  EXPECT_EQ(calls[2].payload, std::vector<std::uint8_t>{0x03});
  // Decoded and compared as values, since the encoding of this record is not the point here. The
  // JSON argument of the next one is expected without spaces.
  EXPECT_EQ(from_compact<DrainWorkerRequest>(calls[3].payload).value(),
            (DrainWorkerRequest{3, "node-7", true}));
  EXPECT_EQ(from_compact<RespondToInputRequest>(calls[4].payload).value(),
            (RespondToInputRequest{3, run_one(), "req-1", R"({"ok":true})"}));
}

TEST(ControlPlaneClient, AnswersAndFailuresComeBackAsTheirErrors) {
  FakeControlPlane fake;
  std::string output;
  grpc::Status status;
  std::vector<std::uint8_t> raw;
  // The handler reads the three locals by reference, so the test steers the next answer by
  // changing them. Each value_of waits for its call to finish, so the changes fall between calls.
  // A non-empty raw replaces the whole record.
  fake.on_unary([&](const auto&) {
    if (!raw.empty()) return UnaryAnswer{status, raw};
    auto answer = run_info_answer(output);
    answer.status = status;
    return answer;
  });
  TokenEnv env(nullptr);
  auto c = connect_to(fake, std::nullopt);

  // An empty output text means no output, not a parse error. Spaces around a JSON value are
  // allowed, so " 42 " reads as 42, while a lone brace is a serialization error.
  output = "";
  auto none = value_of(*c.runtime, c.client->describe_workflow(run_one()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->output);
  EXPECT_EQ(none->status, RunStatus::Completed);
  output = " 42 ";
  auto number = value_of(*c.runtime, c.client->describe_workflow(run_one()));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->output, nlohmann::json(42));
  output = "{";
  auto brace = value_of(*c.runtime, c.client->describe_workflow(run_one()));
  ASSERT_FALSE(brace);
  EXPECT_EQ(brace.error().kind(), Kind::Serialization);

  // One status gives two wordings: cancel_workflow names the code, while drain_worker uses the
  // transport error's text with the code's description.
  status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such run");
  auto missing = value_of(*c.runtime, c.client->cancel_workflow(run_one()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "control-plane RPC failed (code=NotFound): no such run");
  auto drained = value_of(*c.runtime, c.client->drain_worker("n", false));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message(),
            "gRPC transport error: code: 'Some requested entity was not found', message: \"no "
            "such run\"");

  // The status has to go back to OK first, or the failed status would be reported instead of the
  // decoding fault.
  status = grpc::Status::OK;
  // 0x03 is the leading 3 of the record and 0x0f the UUID's byte count. Setting raw makes the
  // handler pass over the output text.
  raw = {0x03, 0x0f};  // a UUID of 15 bytes
  auto undecodable = value_of(*c.runtime, c.client->describe_workflow(run_one()));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), Kind::Other);
  EXPECT_TRUE(undecodable.error().message().starts_with("compact decode failed: "))
      << undecodable.error().message();
}

// The data text is not checked here, so an empty string makes a record that decodes well but holds
// no valid JSON.
std::vector<std::uint8_t> event_payload(std::string data_json) {
  return to_compact(RunEventWire{3, run_one(), "step", std::move(data_json), 5});
}

TEST(ControlPlaneClient, StreamItemsFailOneByOneAndTheStreamGoesOn) {
  FakeControlPlane fake;
  fake.on_stream([](const auto&) {
    // Good and bad items alternate: valid data, empty data, a record cut at its UUID, valid data
    // again. The failing status comes after them, so it must not hide the items before it.
    return StreamScript{{event_payload("1"), event_payload(""), {0x03, 0x0f}, event_payload("[2]")},
                        grpc::Status(grpc::StatusCode::INTERNAL, "gone")};
  });
  TokenEnv env(nullptr);
  auto c = connect_to(fake, std::nullopt);
  auto stream = value_of(*c.runtime, c.client->subscribe_run_events(run_one()));
  ASSERT_TRUE(stream);
  // Two levels come back: an empty outer value means the stream has ended, an inner error means
  // that one item failed. The checks below therefore test both.
  auto next = [&] { return value_of(*c.runtime, stream->next()); };
  auto first = next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, nlohmann::json(1));
  EXPECT_EQ((*first)->timestamp_ms, 5u);
  auto empty = next();
  ASSERT_TRUE(empty && !*empty);
  EXPECT_EQ(empty->error().kind(), Kind::Serialization);
  auto bad = next();
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().message().starts_with("compact decode of RunEventWire: "));
  auto last = next();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->data, nlohmann::json::array({2}));
  // The closing status is delivered as one last failed item, and only the call after it reports
  // the end.
  auto failed = next();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message(), "control-plane RPC failed (code=Internal): gone");
  EXPECT_FALSE(next());
  EXPECT_EQ(fake.calls().at(0).payload, to_compact(RunIdRequest{3, run_one()}));
}

TEST(ControlPlaneClient, CallsTakeTurnsAndAnOpenStreamHoldsNothing) {
  FakeControlPlane fake;
  fake.on_unary([](const auto&) {
    // The pause makes overlap visible: if the four calls below were sent side by side, the fake
    // would count more than one at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return run_info_answer("");
  });
  // The final true keeps the stream open after its single event until release_streams is called.
  fake.on_stream([](const auto&) { return StreamScript{{event_payload("1")}, {}, true}; });
  TokenEnv env(nullptr);
  auto c = connect_to(fake, std::nullopt);
  // Opened before the other calls and left unread. If an open stream kept the client's turn, none
  // of the calls below could finish.
  auto stream = value_of(*c.runtime, c.client->subscribe_all({"gpu"}));
  ASSERT_TRUE(stream);
  std::vector<runtime::JoinHandle<std::expected<RunInfo, core::WorkflowError>>> calls;
  // Spawned together before any is awaited, so they really compete for the client.
  for (int i = 0; i < 4; ++i)
    calls.push_back(runtime::spawn(*c.runtime, c.client->describe_workflow(run_one())));
  for (auto& call : calls) {
    auto answered = runtime::testing::finish(call);
    ASSERT_TRUE(answered && *answered);
  }
  EXPECT_EQ(fake.most_unary_at_once(), 1);
  // The event was sent before the unary calls and is still there to be read after them.
  auto event = value_of(*c.runtime, stream->next());
  ASSERT_TRUE(event && *event);
  // The subscription was the first call made, so it is the first one recorded.
  EXPECT_EQ(from_compact<SubscribeAllRequest>(fake.calls().at(0).payload).value().required_tags,
            std::vector<std::string>{"gpu"});
  // Once released, the stream closes with an OK status, so the end comes without a failed item
  // before it.
  fake.release_streams();
  EXPECT_FALSE(value_of(*c.runtime, stream->next()));
}

TEST(ControlPlaneClient, StreamRefusedAtItsStartIsTheCallsFailure) {
  FakeControlPlane fake;
  fake.on_stream([](const auto&) {
    // With no items and a failing status, the refusal must come from the subscribing call itself,
    // not from a first next() on a stream that looked open.
    return StreamScript{{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")};
  });
  TokenEnv env(nullptr);
  auto c = connect_to(fake, std::nullopt);
  auto all = value_of(*c.runtime, c.client->subscribe_all({}));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "gRPC transport error: code: 'The caller does not have permission to execute the "
            "specified operation', message: \"no\"");
  // The same refusal is worded differently here, because subscribe_run_events reports in the form
  // that names the code, as cancel_workflow does.
  auto one = value_of(*c.runtime, c.client->subscribe_run_events(run_one()));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "control-plane RPC failed (code=PermissionDenied): no");
}

}  // namespace

}  // namespace controlplane_client_test
