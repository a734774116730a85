#include "telemetry/otlp_exporter.hpp"

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/grpc_process.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vornek::telemetry {

namespace {

namespace otlp_pb = ::opentelemetry::proto;

void otlp_set_value(otlp_pb::common::v1::AnyValue& out, const OtlpValue& value) {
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
}

template <class Repeated>
void otlp_add_attributes(Repeated& out, const std::vector<OtlpAttribute>& attributes) {
  for (const auto& attribute : attributes) {
    auto* kv = out.Add();
    kv->set_key(attribute.key);
    otlp_set_value(*kv->mutable_value(), attribute.value);
  }
}

std::string otlp_bytes(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

// The system's certificate store, as the HTTP client uses it: SSL_CERT_FILE, else Debian's
// bundle. Empty when neither can be read; gRPC then falls back to its own default roots.
std::string otlp_system_roots() {
  const char* configured = std::getenv("SSL_CERT_FILE");
  std::ifstream file(configured && *configured ? configured : "/etc/ssl/certs/ca-certificates.crt");
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class OtlpGrpcExporter final : public OtlpSpanSink {
 public:
  OtlpGrpcExporter(const OtlpEndpoint& endpoint,
                   std::vector<std::pair<std::string, std::string>> metadata,
                   std::chrono::milliseconds timeout, std::string service_name)
      : metadata_(std::move(metadata)), timeout_(timeout), service_name_(std::move(service_name)) {
    common::prepare_grpc();
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (endpoint.tls) {
      grpc::SslCredentialsOptions options;
      options.pem_root_certs = otlp_system_roots();
      credentials = grpc::SslCredentials(options);
    } else {
      credentials = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments arguments;
    arguments.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
    channel_ = grpc::CreateCustomChannel(endpoint.target(), credentials, arguments);
    stub_ = otlp_pb::collector::trace::v1::TraceService::NewStub(channel_);
  }

  std::expected<void, std::string> export_batch(std::vector<OtlpFinishedSpan> spans) override {
    // A batch's messages and strings live in one arena, released at once: built one by one on
    // the heap, their allocations and frees cost more than their serialisation.
    google::protobuf::ArenaOptions options;
    options.start_block_size = 64 * 1024;
    options.max_block_size = 1024 * 1024;
    google::protobuf::Arena arena(options);
    using Request = otlp_pb::collector::trace::v1::ExportTraceServiceRequest;
    Request& request = *google::protobuf::Arena::CreateMessage<Request>(&arena);
    auto* resource_spans = request.add_resource_spans();
    auto* service = resource_spans->mutable_resource()->add_attributes();
    service->set_key("service.name");
    service->mutable_value()->set_string_value(service_name_);
    auto* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name("vornek");
    for (auto& span : spans) {
      auto* out = scope_spans->add_spans();
      out->set_trace_id(otlp_bytes(span.trace_id));
      out->set_span_id(otlp_bytes(span.span_id));
      if (span.has_parent) out->set_parent_span_id(otlp_bytes(span.parent_span_id));
      out->set_flags(0x100 | 0x01);  // sampled; the parent's remoteness is known (local)
      out->set_name(std::move(span.name));
      out->set_kind(static_cast<otlp_pb::trace::v1::Span::SpanKind>(span.kind));
      out->set_start_time_unix_nano(span.start_unix_nano);
      out->set_end_time_unix_nano(span.end_unix_nano);
      otlp_add_attributes(*out->mutable_attributes(), span.attributes);
      out->set_dropped_attributes_count(span.dropped_attributes);
      for (const auto& event : span.events) {
        auto* e = out->add_events();
        e->set_time_unix_nano(event.time_unix_nano);
        e->set_name(event.name);
        otlp_add_attributes(*e->mutable_attributes(), event.attributes);
        e->set_dropped_attributes_count(event.dropped_attributes);
      }
      out->set_dropped_events_count(span.dropped_events);
      if (span.status != OtlpStatusCode::Unset) {
        out->mutable_status()->set_code(
            static_cast<otlp_pb::trace::v1::Status::StatusCode>(span.status));
        out->mutable_status()->set_message(span.status_message);
      }
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout_);
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    otlp_pb::collector::trace::v1::ExportTraceServiceResponse response;
    grpc::Status status = stub_->Export(&context, request, &response);
    if (!status.ok())
      return std::unexpected("gRPC status " + std::to_string(status.error_code()) + ": " +
                             status.error_message());
    return {};
  }

 private:
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::chrono::milliseconds timeout_;
  std::string service_name_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<otlp_pb::collector::trace::v1::TraceService::Stub> stub_;
};

}  // namespace

std::unique_ptr<OtlpSpanSink> make_otlp_grpc_exporter(
    const OtlpEndpoint& endpoint, std::vector<std::pair<std::string, std::string>> metadata,
    std::chrono::milliseconds timeout, std::string service_name) {
  return std::make_unique<OtlpGrpcExporter>(endpoint, std::move(metadata), timeout,
                                            std::move(service_name));
}

}  // namespace vornek::telemetry
