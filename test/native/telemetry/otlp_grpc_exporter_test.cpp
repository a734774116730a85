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
#include <variant>

#include "common/grpc_process.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/otlp_request.hpp"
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
    vornek::common::prepare_grpc();  // gRPC starts as the addon starts it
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

// The request as the generated messages make it from the same spans.
std::string generated_request(const std::vector<OtlpFinishedSpan>& spans,
                              const std::string& service) {
  namespace pb = ::opentelemetry::proto;
  auto set_value = [](pb::common::v1::AnyValue& out, const OtlpValue& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            out.set_string_value(v);
          else if constexpr (std::is_same_v<T, bool>)
            out.set_bool_value(v);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            out.set_int_value(v);
          else
            out.set_double_value(v);
        },
        value);
  };
  auto add_attributes = [&](auto& out, const std::vector<OtlpAttribute>& attributes) {
    for (const auto& attribute : attributes) {
      auto* kv = out.Add();
      kv->set_key(attribute.key);
      set_value(*kv->mutable_value(), attribute.value);
    }
  };
  auto bytes = [](const auto& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
  };
  trace_pb::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  auto* attribute = resource_spans->mutable_resource()->add_attributes();
  attribute->set_key("service.name");
  attribute->mutable_value()->set_string_value(service);
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name("vornek");
  for (const auto& span : spans) {
    auto* out = scope_spans->add_spans();
    out->set_trace_id(bytes(span.trace_id));
    out->set_span_id(bytes(span.span_id));
    if (span.has_parent) out->set_parent_span_id(bytes(span.parent_span_id));
    out->set_flags(0x101);
    out->set_name(span.name);
    out->set_kind(static_cast<pb::trace::v1::Span::SpanKind>(span.kind));
    out->set_start_time_unix_nano(span.start_unix_nano);
    out->set_end_time_unix_nano(span.end_unix_nano);
    add_attributes(*out->mutable_attributes(), span.attributes);
    out->set_dropped_attributes_count(span.dropped_attributes);
    for (const auto& event : span.events) {
      auto* e = out->add_events();
      e->set_time_unix_nano(event.time_unix_nano);
      e->set_name(event.name);
      add_attributes(*e->mutable_attributes(), event.attributes);
      e->set_dropped_attributes_count(event.dropped_attributes);
    }
    out->set_dropped_events_count(span.dropped_events);
    if (span.status != OtlpStatusCode::Unset) {
      out->mutable_status()->set_code(static_cast<pb::trace::v1::Status::StatusCode>(span.status));
      out->mutable_status()->set_message(span.status_message);
    }
  }
  return request.SerializeAsString();
}

TEST(OtlpGrpcExporter, WritesTheBytesTheGeneratedMessagesWould) {
  // Zero values (left out) next to set ones, every kind of value, long texts whose lengths take
  // two bytes, and a batch whose length takes three.
  OtlpFinishedSpan root;
  root.trace_id.fill(0xab);
  root.span_id[0] = 1;
  root.name = "workflow.run";
  root.kind = OtlpSpanKind::Server;
  root.start_unix_nano = 1'767'000'000'000'000'000;
  root.end_unix_nano = 1'767'000'000'000'000'001;
  root.attributes = {{"text", std::string("h\xc3\xa9")},
                     {"empty", std::string()},
                     {"yes", true},
                     {"no", false},
                     {"negative", std::int64_t{-3}},
                     {"zero", std::int64_t{0}},
                     {"real", -1.5},
                     {"nothing", 0.0},
                     {"", std::string("keyless")},
                     {"long", std::string(300, 'x')}};
  root.dropped_attributes = 2;
  root.events.push_back(OtlpSpanEvent{15, "hello", {{"level", std::string("INFO")}}, 1});
  root.events.push_back(OtlpSpanEvent{});
  root.dropped_events = 4;
  root.status = OtlpStatusCode::Ok;
  OtlpFinishedSpan child = named_span("workflow.step");
  child.trace_id = root.trace_id;
  child.parent_span_id = root.span_id;
  child.has_parent = true;
  child.span_id[7] = 9;
  child.status = OtlpStatusCode::Error;
  child.status_message = "it broke";
  const std::vector<std::vector<OtlpFinishedSpan>> batches = {
      {}, {OtlpFinishedSpan{}}, {root, child}, std::vector<OtlpFinishedSpan>(200, root)};
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.size());
    std::string written;
    auto outcome = otlp_write_export_request(batch, "svc", written);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(written, generated_request(batch, "svc"));
  }
  // Written over one buffer, largest first: nothing of an earlier request is left in a later one.
  std::string reused;
  for (auto batch = batches.rbegin(); batch != batches.rend(); ++batch) {
    SCOPED_TRACE(batch->size());
    ASSERT_TRUE(otlp_write_export_request(*batch, "svc", reused));
    EXPECT_EQ(reused, generated_request(*batch, "svc"));
  }
}

TEST(OtlpGrpcExporter, ExportsOneAfterAnotherArriveWhole) {
  // The exporter writes each request over the last one's bytes once gRPC has let them go.
  Collector collector;
  auto exporter = make_otlp_grpc_exporter(collector.endpoint(), {}, 5s, "svc");
  const std::vector<std::size_t> sizes = {300, 2, 1, 40};
  for (std::size_t size : sizes) {
    std::vector<OtlpFinishedSpan> batch;
    for (std::size_t i = 0; i < size; ++i)
      batch.push_back(named_span("s" + std::to_string(size) + "." + std::to_string(i)));
    auto result = exporter->export_batch(std::move(batch));
    ASSERT_TRUE(result) << result.error();
  }
  std::lock_guard lock(collector.service.mutex);
  ASSERT_EQ(collector.service.requests.size(), sizes.size());
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    const auto& spans = collector.service.requests[n].resource_spans(0).scope_spans(0).spans();
    ASSERT_EQ(static_cast<std::size_t>(spans.size()), sizes[n]);
    EXPECT_EQ(spans[spans.size() - 1].name(),
              "s" + std::to_string(sizes[n]) + "." + std::to_string(sizes[n] - 1));
  }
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
