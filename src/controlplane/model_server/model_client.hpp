#pragma once
// ModelClient: the connection to a remote model server, one gRPC channel. Every call carries one
// compact record (records_compact.hpp) and nothing else: no metadata, no deadline, no
// compression. Calls go one at a time, first come first served: a unary call holds the client
// from before it is sent until its answer or status has arrived, a stream only until the server
// has answered its opening (a stream being read holds nothing), and an upload for its whole call.
// gRPC stays inside the .cpp file.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controlplane/control_plane_error.hpp"
#include "controlplane/model_server/tls_material.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/mutex.hpp"

namespace vornek::controlplane::model_server {

using Payload = std::vector<std::uint8_t>;

//! The unary methods of the service.
enum class UnaryMethod : std::uint8_t {
  Complete,
  Embed,
  Transcribe,
  GenerateImage,
  GenerateMusic,
  TextToSpeech,
  Load,
  LoadFromHf,
  Unload,
  IsLoaded,
  Status,
  LoadAdapter,
  UnloadAdapter,
  ListAdapters,
};

//! The server-streaming methods.
enum class StreamMethod : std::uint8_t { StreamComplete, FetchBlob };

//! The answers of one server stream, pulled one message at a time, with messages read ahead so
//! that they can be at hand when asked for: up to 16 whatever their size, up to 64 while they
//! total under 64 KiB; past that reading waits for the reader, which holds the server back.
//! Dropping it cancels the call, so that a server stops sending to nobody.
class PayloadStream {
 public:
  struct Call;
  explicit PayloadStream(std::shared_ptr<Call> call);
  ~PayloadStream();
  PayloadStream(const PayloadStream&) = delete;
  PayloadStream& operator=(const PayloadStream&) = delete;

  //! The next message's payload; none at the end of the stream; Transport with the status's
  //! text when the call ended with one.
  runtime::Awaitable<std::expected<std::optional<Payload>, ControlPlaneError>> next();
  //! The next message's payload when it has already arrived; none when next() would wait (or
  //! would answer the end or a status, which only next() does).
  std::optional<Payload> next_if_ready();
  //! Ends the call now; next() then answers the end.
  void cancel();

 private:
  std::shared_ptr<Call> call_;
};

class ModelClient {
 public:
  struct Channel;

  explicit ModelClient(std::unique_ptr<Channel> channel);
  ~ModelClient();
  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;

  //! Opens the channel and waits until it is connected. `endpoint` is "http://host:port",
  //! "https://host:port" or "unix:path"; without `tls` the connection is plain text (an https
  //! endpoint fails to connect), with it always TLS (a Unix socket fails with Tls "cannot apply
  //! TLS config for unix domain socket"). Transport "invalid endpoint URI: invalid URI" for a
  //! text that does not parse; Tls "transport error" for PEM texts that do not parse; Transport
  //! "connect: transport error" when no connection can be made.
  static runtime::Awaitable<std::expected<std::shared_ptr<ModelClient>, ControlPlaneError>> connect(
      std::string endpoint, std::optional<TlsMaterial> tls);

  //! One unary call under the lock: the reply payload, or Transport with the status's text.
  runtime::Awaitable<std::expected<Payload, ControlPlaneError>> call(UnaryMethod method,
                                                                     Payload request);

  //! Starts a server stream, holding the lock until the server has answered its opening.
  runtime::Awaitable<std::expected<std::unique_ptr<PayloadStream>, ControlPlaneError>> open(
      StreamMethod method, Payload request);

  //! The client-streaming upload under the lock for the whole call: `frames` are written in
  //! order, one in flight at a time, each produced only when the previous one has been
  //! written; then the reply payload. A frame function returning none ends the request stream.
  runtime::Awaitable<std::expected<Payload, ControlPlaneError>> upload(
      std::move_only_function<std::optional<Payload>()> next_frame);

 private:
  runtime::Mutex lock_;
  std::unique_ptr<Channel> channel_;
};

}  // namespace vornek::controlplane::model_server
