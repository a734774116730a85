// The OTLP exporter against a real gRPC collector on 127.0.0.1: what goes over the wire, the
// export time-out, and a collector that is not there.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/otlp_settings.hpp"

namespace otlp_grpc_exporter_test {

using namespace vornek::telemetry;
using namespace std::chrono_literals;

namespace {

OtlpFinishedSpan named_span(std::string name) {
  OtlpFinishedSpan span;
  span.name = std::move(name);
  return span;
}

namespace trace_pb = ::opentelemetry::proto::collector::trace::v1;

class CollectorService final : public trace_pb::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* context, const trace_pb::ExportTraceServiceRequest* request,
                      trace_pb::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mutex);
    requests.push_back(*request);
    metadata.clear();
    for (const auto& [key, value] : context->client_metadata())
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    changed.notify_all();
    if (stall) changed.wait_for(lock, 5s, [&] { return !stall; });
    return grpc::Status::OK;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<trace_pb::ExportTraceServiceRequest> requests;
  std::multimap<std::string, std::string> metadata;
  bool stall = false;
};

struct Collector {
  Collector() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~Collector() {
    {
      std::lock_guard lock(service.mutex);
      service.stall = false;
      service.changed.notify_all();
    }
    server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  OtlpEndpoint endpoint() const { return *parse_otlp_endpoint("http://127.0.0.1:" + std::to_string(port)); }
  CollectorService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

TEST(OtlpGrpcExporter, SendsResourceScopeSpansAndMetadataUncompressed) {
  Collector collector;
  ASSERT_NE(collector.port, 0);
  auto exporter = make_otlp_grpc_exporter(collector.endpoint(), {{"x-api-key", "k1"}}, 5s, "svc");
  OtlpFinishedSpan span;
  span.name = "workflow.run";
  span.trace_id[0] = 1;
  span.span_id[7] = 2;
  span.start_unix_nano = 10;
  span.end_unix_nano = 20;
  span.status = OtlpStatusCode::Error;
  span.attributes = {{"target", std::string("t")}, {"thread.id", std::int64_t{5}}};
  span.events.push_back(OtlpSpanEvent{15, "hello", {{"level", std::string("INFO")}}, 0});
  auto result = exporter->export_batch({span});
  ASSERT_TRUE(result) << result.error();
  std::lock_guard lock(collector.service.mutex);
  ASSERT_EQ(collector.service.requests.size(), 1u);
  const auto& request = collector.service.requests[0];
  ASSERT_EQ(request.resource_spans_size(), 1);
  const auto& resource = request.resource_spans(0).resource();
  ASSERT_EQ(resource.attributes_size(), 1);
  EXPECT_EQ(resource.attributes(0).key(), "service.name");
  EXPECT_EQ(resource.attributes(0).value().string_value(), "svc");
  const auto& scope_spans = request.resource_spans(0).scope_spans(0);
  EXPECT_EQ(scope_spans.scope().name(), "vornek");
  EXPECT_EQ(scope_spans.scope().version(), "");
  const auto& sent = scope_spans.spans(0);
  EXPECT_EQ(sent.name(), "workflow.run");
  EXPECT_EQ(sent.trace_id().size(), 16u);
  EXPECT_EQ(sent.span_id().size(), 8u);
  EXPECT_TRUE(sent.parent_span_id().empty());
  EXPECT_EQ(sent.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(sent.attributes(1).value().int_value(), 5);
  EXPECT_EQ(sent.events(0).name(), "hello");
  EXPECT_EQ(sent.start_time_unix_nano(), 10u);
  auto& metadata = collector.service.metadata;
  ASSERT_EQ(metadata.count("x-api-key"), 1u);
  EXPECT_EQ(metadata.find("x-api-key")->second, "k1");
  EXPECT_EQ(metadata.count("grpc-encoding"), 0u);
}

TEST(OtlpGrpcExporter, AnExportEndsAtItsTimeOut) {
  Collector collector;
  collector.service.stall = true;
  auto exporter = make_otlp_grpc_exporter(collector.endpoint(), {}, 300ms, "svc");
  auto before = std::chrono::steady_clock::now();
  auto result = exporter->export_batch({named_span("x")});
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("gRPC status 4"), std::string::npos) << result.error();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 4s);
}

TEST(OtlpGrpcExporter, AnUnreachableCollectorFailsTheExportOnly) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    ::close(fd);
  }
  auto before = std::chrono::steady_clock::now();
  auto exporter = make_otlp_grpc_exporter(
      *parse_otlp_endpoint("http://127.0.0.1:" + std::to_string(port)), {}, 500ms, "svc");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);  // making it connects nowhere
  EXPECT_FALSE(exporter->export_batch({named_span("x")}));
}

}  // namespace
}  // namespace otlp_grpc_exporter_test
