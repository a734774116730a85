#include "telemetry/otlp_exporter.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/grpc_process.hpp"
#include "telemetry/otlp_request.hpp"

namespace vornek::telemetry {

namespace {

// The collector's trace service method, called with the request's bytes as they are.
constexpr const char* kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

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
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  std::expected<void, std::string> export_batch(std::vector<OtlpFinishedSpan> spans) override {
    auto bytes = otlp_export_request(spans, service_name_);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    grpc::Slice slice(*bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout_);
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    // The call on a queue of its own, waited for here: the worker does nothing else meanwhile.
    grpc::CompletionQueue queue;
    auto call = stub_->PrepareUnaryCall(&context, kExportMethod, request, &queue);
    call->StartCall();
    grpc::ByteBuffer response;  // the collector's partial-success note, not read
    grpc::Status status;
    call->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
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
  std::unique_ptr<grpc::GenericStub> stub_;
};

}  // namespace

std::unique_ptr<OtlpSpanSink> make_otlp_grpc_exporter(
    const OtlpEndpoint& endpoint, std::vector<std::pair<std::string, std::string>> metadata,
    std::chrono::milliseconds timeout, std::string service_name) {
  return std::make_unique<OtlpGrpcExporter>(endpoint, std::move(metadata), timeout,
                                            std::move(service_name));
}

}  // namespace vornek::telemetry
