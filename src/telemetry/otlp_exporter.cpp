#include "telemetry/otlp_exporter.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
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

// A request's bytes, kept from one export to the next. A batch's request runs to hundreds of
// kilobytes: allocated and freed at each export (twice, with gRPC's copy), that much memory went
// back to the system each time and was faulted in again at the next, and each return to the
// system is a TLB shootdown that interrupts every thread of the process, the JavaScript thread
// that runs the workflows among them. gRPC reads the bytes in place, and lets the buffer go when
// it drops its last reference to them, which may come after the call has ended; until then
// the next export writes into a buffer of its own.
struct RequestBuffer {
  std::string bytes;
  std::atomic<bool> lent{false};
};

// The largest buffer that the next export writes into again; a larger one is let go then.
constexpr std::size_t kMostKeptRequestBytes = 8 << 20;

// The request's bytes as a slice that holds `buffer` until gRPC lets it go.
grpc::Slice lend_to_grpc(const std::shared_ptr<RequestBuffer>& buffer) {
  buffer->lent.store(true, std::memory_order_relaxed);
  auto* held = new std::shared_ptr<RequestBuffer>(buffer);
  return grpc::Slice(
      buffer->bytes.data(), buffer->bytes.size(),
      [](void* user_data) {
        auto* held = static_cast<std::shared_ptr<RequestBuffer>*>(user_data);
        (*held)->lent.store(false, std::memory_order_release);
        delete held;
      },
      held);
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
    if (!request_ || request_->lent.load(std::memory_order_acquire) ||
        request_->bytes.capacity() > kMostKeptRequestBytes)
      request_ = std::make_shared<RequestBuffer>();
    if (auto written = otlp_write_export_request(spans, service_name_, request_->bytes); !written)
      return std::unexpected(std::move(written.error()));
    grpc::Slice slice = lend_to_grpc(request_);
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
  std::shared_ptr<RequestBuffer> request_;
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
