// ByteStream against a server on a thread of the test: plain TCP and unix sockets echoing more
// than the socket buffers hold (so that writes and reads must wait), the options of the
// connected socket, the failures of each step, close(), and TLS with certificates made here:
// mutual TLS with ALPN h2, each check of the server's certificate, ALPN refused, and the three
// ways a TLS peer can end.

#include "h2/byte_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../open_descriptors.hpp"
#include "../runtime/async_support.hpp"
#include "../send_all.hpp"
#include "../temp_dir.hpp"
#include "h2/tls_client.hpp"
#include "peer/grpc_channel.hpp"
#include "server_socket.hpp"
#include "tls_fixture.hpp"

namespace h2_byte_stream_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek;
using h2::ByteStream;
using h2::IoResult;
using runtime::Awaitable;
using vornek::testing::Credential;
using Kind = IoResult::Kind;

// More than the client's send buffer (4 MiB at most here) and the server's receive buffer (set to
// 64 KiB) hold together: the client must wait to write before the server reads.
constexpr std::size_t kEchoBytes = 16 << 20;
constexpr auto kPatience = 10s;

std::vector<std::uint8_t> echo_bytes() {
  std::vector<std::uint8_t> bytes(kEchoBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return bytes;
}

// Opened once by the client, waited for by the server.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

std::string ssl_reason() {
  const unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "no reason";
}

// --- The server ---

struct Listener {
  int fd = -1;
  int family = AF_UNSPEC;
  std::uint16_t port = 0;
  std::string unix_path;
};

// On 127.0.0.1 or ::1, port 0; none where this machine has no such loopback.
std::optional<Listener> listen_tcp(int family) {
  Listener listener{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0), family, 0, {}};
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  // Set before listening, so that accepted connections have it from their first segment.
  const int receive_buffer = 64 << 10;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd, 4) != 0) {
    ::close(listener.fd);
    return std::nullopt;
  }
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return listener;
}

Listener listen_unix(const std::string& path) {
  return Listener{vornek::testing::listen_unix_at(path), AF_UNIX, 0, path};
}

// How the server ends the connection once its part is done.
enum class End : std::uint8_t {
  Clean,   //!< close(); over TLS after close_notify
  Silent,  //!< close() over TLS without close_notify
  Reset,   //!< an RST once the client waits to write, having read nothing
};

struct ServerTls {
  const Credential* certificate = nullptr;
  const Credential* client_ca = nullptr;  //!< demand a client certificate it issued
  const char* alpn = "h2";                //!< the protocol selected; null selects none
};

//! What the server saw.
struct Served {
  std::string failure;
  std::string offered_alpn;
  std::string sni;
  std::string client_name;
  bool peer_ended = false;
};

// Serves one connection on a thread: echoes `echo` bytes (reading once `reading` is open,
// writing back once `writing` is) and ends as told; with no bytes to echo it reads until the
// client ends.
class TestServer {
 public:
  TestServer(Listener listener, std::size_t echo, End end, std::optional<ServerTls> tls = {})
      : listener_(std::move(listener)), echo_(echo), end_(end), tls_(tls) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    finish();
    ::close(listener_.fd);
    ::close(stop_);
    if (!listener_.unix_path.empty()) ::unlink(listener_.unix_path.c_str());
  }

  std::uint16_t port() const { return listener_.port; }

  //! Lets the server go on whatever the client did, and waits for its end.
  const Served& finish() {
    reading.open();
    writing.open();
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    return served_;
  }

  //! The client's socket: its flags and options, those that apply.
  std::string client_socket_options() const {
    for (const auto& [fd, peer] : vornek::testing::connected_sockets())
      if (is_listening_address(peer)) return options_of(fd);
    return "no client socket";
  }

  Gate reading;
  Gate writing;

 private:
  bool is_listening_address(const sockaddr_storage& peer) const {
    if (peer.ss_family != listener_.family) return false;
    if (peer.ss_family == AF_UNIX)
      return listener_.unix_path == reinterpret_cast<const sockaddr_un*>(&peer)->sun_path;
    return vornek::testing::port_of_address(peer) == listener_.port;
  }

  static std::string options_of(int fd) {
    std::string text = std::string("nonblock=") +
                       ((::fcntl(fd, F_GETFL) & O_NONBLOCK) ? "1" : "0") +
                       " cloexec=" + ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "1" : "0");
    const auto option = [&](const char* name, int level, int which) {
      int value = 0;
      socklen_t size = sizeof value;
      if (::getsockopt(fd, level, which, &value, &size) == 0)
        text += std::string(" ") + name + "=" + std::to_string(value);
    };
    option("keepalive", SOL_SOCKET, SO_KEEPALIVE);
    option("idle", IPPROTO_TCP, TCP_KEEPIDLE);
    option("nodelay", IPPROTO_TCP, TCP_NODELAY);
    return text;
  }

  void serve() {
    // A write to a client that went away fails with EPIPE on this thread instead of ending the
    // test binary (OpenSSL's socket BIO writes with write(2)).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int connection = vornek::testing::accept_within(listener_.fd, kPatience, stop_);
    if (connection < 0) {
      served_.failure = "no connection";
      return;
    }
    if (tls_) {
      serve_tls(connection);
    } else {
      serve_plain(connection);
    }
    if (end_ == End::Reset) {
      const linger abort{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(connection);
  }

  void serve_plain(int connection) {
    if (end_ == End::Reset) {
      reading.wait();
      return;
    }
    std::vector<std::uint8_t> bytes(echo_ == 0 ? 4096 : echo_);
    if (echo_ == 0) {
      while (::recv(connection, bytes.data(), bytes.size(), 0) > 0) {
      }
      served_.peer_ended = true;
      return;
    }
    std::size_t moved = 0;
    if (!reading.wait()) return fail("reading gate");
    while (moved < bytes.size()) {
      const ssize_t got = ::recv(connection, bytes.data() + moved, bytes.size() - moved, 0);
      if (got <= 0) return fail("read");
      moved += static_cast<std::size_t>(got);
    }
    if (!writing.wait()) return fail("writing gate");
    if (!vornek::testing::send_all(connection, bytes)) return fail("write");
  }

  static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                         const unsigned char* offered, unsigned int offered_length, void* arg) {
    auto* server = static_cast<TestServer*>(arg);
    server->served_.offered_alpn.assign(reinterpret_cast<const char*>(offered), offered_length);
    const char* selected = server->tls_->alpn;
    if (selected == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = reinterpret_cast<const unsigned char*>(selected);
    *out_length = static_cast<unsigned char>(std::strlen(selected));
    return SSL_TLSEXT_ERR_OK;
  }

  void serve_tls(int connection) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
    SSL_CTX_use_certificate(context.get(), tls_->certificate->certificate.get());
    SSL_CTX_use_PrivateKey(context.get(), tls_->certificate->key.get());
    SSL_CTX_set_alpn_select_cb(context.get(), select_alpn, this);
    if (tls_->client_ca != nullptr) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()),
                          tls_->client_ca->certificate.get());
      SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), connection);
    ERR_clear_error();
    if (SSL_accept(ssl.get()) != 1) return fail("handshake: " + ssl_reason());
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name))
      served_.sni = name;
    if (X509* client = SSL_get0_peer_certificate(ssl.get())) {
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(client), NID_commonName, name, sizeof name);
      served_.client_name = name;
    }
    if (end_ == End::Reset) {
      reading.wait();
      return;
    }
    std::vector<std::uint8_t> bytes(echo_);
    std::size_t moved = 0;
    if (!reading.wait()) return fail("reading gate");
    for (std::size_t got = 0; moved < bytes.size(); moved += got)
      if (SSL_read_ex(ssl.get(), bytes.data() + moved, bytes.size() - moved, &got) != 1)
        return fail("read: " + ssl_reason());
    if (!writing.wait()) return fail("writing gate");
    for (std::size_t sent = 0, done = 0; done < bytes.size(); done += sent)
      if (SSL_write_ex(ssl.get(), bytes.data() + done, bytes.size() - done, &sent) != 1)
        return fail("write: " + ssl_reason());
    if (end_ == End::Clean) SSL_shutdown(ssl.get());
  }

  void fail(std::string why) { served_.failure = std::move(why); }

  Listener listener_;
  std::size_t echo_;
  End end_;
  std::optional<ServerTls> tls_;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  Served served_;
  std::thread thread_;
};

// --- The client ---

struct ClientRun {
  std::string failure;  //!< of connect, a write or a read; empty when the stream ended Closed
  std::string options;
  std::vector<std::uint8_t> echoed;
  int write_waits = 0;
  int read_waits = 0;
  std::optional<Kind> written_again;  //!< after a failed write
};

Awaitable<bool> ready_for(ByteStream& stream, Kind wanted) {
  bool ready = false;
  if (wanted == Kind::WantRead) {
    ready = co_await stream.readable();
  } else {
    ready = co_await stream.writable();
  }
  co_return ready;
}

// Writes all of `bytes`, opening `gate` the first time the stream asks to wait.
Awaitable<std::string> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes,
                                 int& waits, Gate& gate) {
  while (!bytes.empty()) {
    IoResult result = stream.write(bytes);
    if (result.kind == Kind::Done) {
      bytes = bytes.subspan(result.bytes);
      continue;
    }
    if (result.kind == Kind::Failed) co_return result.error;
    if (result.kind == Kind::Closed) co_return std::string("closed while writing");
    ++waits;
    gate.open();
    auto waiting = ready_for(stream, result.kind);
    if (!co_await std::move(waiting)) co_return std::string("wait ended");
  }
  gate.open();
  co_return std::string();
}

// Reads until the stream ends: "" when it ended Closed, else the failure.
Awaitable<std::string> read_to_end(ByteStream& stream, std::vector<std::uint8_t>& into, int& waits,
                                   Gate& gate) {
  std::vector<std::uint8_t> buffer(64 << 10);
  for (;;) {
    IoResult result = stream.read(buffer);
    if (result.kind == Kind::Done) {
      into.insert(into.end(), buffer.begin(), buffer.begin() + static_cast<long>(result.bytes));
      continue;
    }
    if (result.kind == Kind::Closed) co_return std::string();
    if (result.kind == Kind::Failed) co_return result.error;
    ++waits;
    gate.open();
    auto waiting = ready_for(stream, result.kind);
    if (!co_await std::move(waiting)) co_return std::string("wait ended");
  }
}

// A context of its own for `material`; none without material.
std::shared_ptr<h2::TlsClientContext> context_of(const peer::ClientTlsSettings* material) {
  return material != nullptr ? std::make_shared<h2::TlsClientContext>(*material) : nullptr;
}

Awaitable<ClientRun> connect_and_echo(peer::ChannelEndpoint endpoint,
                                      std::shared_ptr<h2::TlsClientContext> tls,
                                      const std::vector<std::uint8_t>* bytes, TestServer* server) {
  ClientRun run;
  auto connecting = ByteStream::connect(endpoint, tls);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    run.failure = connected.error();
    co_return run;
  }
  ByteStream& stream = **connected;
  if (server == nullptr) co_return run;
  run.options = server->client_socket_options();
  auto writing = write_all(stream, *bytes, run.write_waits, server->reading);
  run.failure = co_await std::move(writing);
  if (!run.failure.empty()) {
    // On a socket the peer reset, a write after the failure raises SIGPIPE unless it is sent
    // without: that ends this binary.
    run.written_again = stream.write(*bytes).kind;
    co_return run;
  }
  auto reading = read_to_end(stream, run.echoed, run.read_waits, server->writing);
  run.failure = co_await std::move(reading);
  co_return run;
}

peer::ChannelEndpoint endpoint_of(const std::string& text, bool with_tls) {
  auto endpoint = peer::parse_channel_endpoint(text, with_tls);
  EXPECT_TRUE(endpoint.has_value()) << text;
  return endpoint.value_or(peer::ChannelEndpoint{});
}

void expect_echoed(const ClientRun& run, const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(run.echoed.size(), bytes.size());
  EXPECT_TRUE(run.echoed == bytes);
  // The server held back until the client had to wait, each way.
  EXPECT_GT(run.write_waits, 0);
  EXPECT_GT(run.read_waits, 0);
}

const std::string kTcpOptions = "nonblock=1 cloexec=1 keepalive=1 idle=30 nodelay=1";
const std::string kUnixOptions = "nonblock=1 cloexec=1 keepalive=0";

// --- Plain sockets ---

TEST(ByteStream, PlainSocketsEchoAndCarryTheirOptions) {
  const vornek::testing::TempDir dir("vornek-byte-stream");
  const std::string path = dir.file("cp.sock").string();
  struct Case {
    const char* name;
    int family;
    std::string endpoint;  // "{port}" stands for the listener's
    End end;
    std::string failure;  // a prefix; empty: the echo comes back and the stream ends Closed
    std::string options;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "http://127.0.0.1:{port}", End::Clean, "", kTcpOptions},
      {"a name", AF_INET, "http://localhost:{port}", End::Clean, "", kTcpOptions},
      {"IPv6 in brackets", AF_INET6, "http://[::1]:{port}", End::Clean, "", kTcpOptions},
      {"unix:path", AF_UNIX, "unix:" + path, End::Clean, "", kUnixOptions},
      {"unix:///path", AF_UNIX, "unix://" + path, End::Clean, "", kUnixOptions},
      {"a peer that resets", AF_INET, "http://127.0.0.1:{port}", End::Reset,
       "write: ", kTcpOptions},
  };
  const auto bytes = echo_bytes();
  auto rt = runtime::testing::make_runtime(1);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::optional<Listener> listener =
        row.family == AF_UNIX ? listen_unix(path) : listen_tcp(row.family);
    if (!listener) {
      std::fprintf(stderr, "skipped: no loopback address of this family here\n");
      continue;
    }
    TestServer server(*listener, kEchoBytes, row.end);
    std::string text = row.endpoint;
    if (const auto at = text.find("{port}"); at != std::string::npos)
      text.replace(at, 6, std::to_string(server.port()));
    const ClientRun run = runtime::testing::value_of(
        *rt, connect_and_echo(endpoint_of(text, false), nullptr, &bytes, &server));
    const Served& served = server.finish();
    EXPECT_EQ(run.options, row.options);
    if (row.failure.empty()) {
      EXPECT_EQ(run.failure, "");
      EXPECT_EQ(served.failure, "");
      expect_echoed(run, bytes);
    } else {
      EXPECT_TRUE(run.failure.starts_with(row.failure)) << run.failure;
    }
    if (row.end == End::Reset) {
      EXPECT_EQ(run.written_again, Kind::Failed);
    }
  }
}

class RefusingPort {
 public:
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Bound but not listening: a connection to it is refused.
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

TEST(ByteStream, FailuresNameTheirStepAndReason) {
  const auto ca = vornek::testing::make_ca("vornek test CA");
  const auto client = vornek::testing::make_client_credential(ca, "vornek client");
  const auto stranger = vornek::testing::make_client_credential(ca, "someone else");
  const peer::ClientTlsSettings broken_ca{"not a certificate", client.certificate_pem,
                                          client.key_pem};
  const peer::ClientTlsSettings wrong_key{ca.certificate_pem, client.certificate_pem,
                                          stranger.key_pem};
  const RefusingPort refusing;
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string endpoint;
    bool tls;
    const peer::ClientTlsSettings* material;
    std::string failure;
  };
  // TLS material that cannot be used fails before any connection is tried: to a refusing port,
  // those rows would fail to connect otherwise.
  const Case cases[] = {
      {"http://" + refused, false, nullptr, "connect " + refused + ": Connection refused"},
      {"http://no-such-host.invalid:80", false, nullptr, "resolve no-such-host.invalid:80: "},
      {"unix:/nonexistent/cp.sock", false, nullptr,
       "connect unix:/nonexistent/cp.sock: No such file or directory"},
      {"unix://relative/cp.sock", false, nullptr,
       "connect unix://relative/cp.sock: a unix:// path must be absolute"},
      {"http://" + refused, true, nullptr, "TLS setup: no TLS material given"},
      {"http://" + refused, true, &broken_ca, "TLS setup: CA certificate: no start line"},
      {"http://" + refused, true, &wrong_key, "TLS setup: client key: key values mismatch"},
  };
  auto rt = runtime::testing::make_runtime(1);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.endpoint);
    // TLS set by hand: parse_channel_endpoint never asks for it without material.
    peer::ChannelEndpoint endpoint = endpoint_of(row.endpoint, false);
    endpoint.tls = row.tls;
    const ClientRun run = runtime::testing::value_of(
        *rt, connect_and_echo(endpoint, context_of(row.material), nullptr, nullptr));
    EXPECT_TRUE(run.failure.starts_with(row.failure)) << run.failure;
  }
}

Awaitable<bool> wait_readable(ByteStream* stream, std::atomic<bool>* waiting) {
  waiting->store(true);
  const bool ready = co_await stream->readable();
  co_return ready;
}

Awaitable<bool> close_stream(ByteStream* stream) {
  stream->close();
  co_return true;
}

// A wait in progress ends with false, the peer sees the connection end, and the stream fails
// every read and write from then on.
TEST(ByteStream, CloseEndsWaitsAndTheConnection) {
  std::optional<Listener> listener = listen_tcp(AF_INET);
  ASSERT_TRUE(listener);
  TestServer server(*listener, 0, End::Clean);
  auto rt = runtime::testing::make_runtime(1);
  auto connected = runtime::testing::value_of(
      *rt, ByteStream::connect(
               endpoint_of("http://127.0.0.1:" + std::to_string(server.port()), false), nullptr));
  ASSERT_TRUE(connected) << connected.error();
  ByteStream* stream = connected->get();
  std::atomic<bool> waiting{false};
  auto wait = runtime::spawn(*rt, wait_readable(stream, &waiting));
  // One worker: the wait has begun once its task ran, before the close that queues after it.
  ASSERT_TRUE(runtime::testing::eventually([&] { return waiting.load(); }));
  EXPECT_TRUE(runtime::testing::value_of(*rt, close_stream(stream)));
  const auto ended = runtime::testing::finish(wait);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(runtime::testing::value_of(*rt, wait_readable(stream, &waiting)));
  std::uint8_t byte = 0;
  EXPECT_EQ(stream->read({&byte, 1}).kind, Kind::Failed);
  EXPECT_EQ(stream->write({&byte, 1}).kind, Kind::Failed);
  EXPECT_TRUE(server.finish().peer_ended);
  stream->close();
}

// --- TLS ---

// The parties of the TLS tests: a CA and a client it vouches for, a server it vouches for here
// and one elsewhere, and a server of another CA.
struct TlsParties {
  Credential ca = vornek::testing::make_ca("vornek test CA");
  Credential other_ca = vornek::testing::make_ca("another CA");
  Credential server_here =
      vornek::testing::make_server_credential(ca, "IP:127.0.0.1,DNS:localhost");
  Credential server_elsewhere =
      vornek::testing::make_server_credential(ca, "IP:127.0.0.2,DNS:elsewhere.example");
  Credential server_of_other_ca =
      vornek::testing::make_server_credential(other_ca, "IP:127.0.0.1,DNS:localhost");
  Credential client = vornek::testing::make_client_credential(ca, "vornek client");
};

TEST(ByteStream, TlsVerifiesTheServerAndInsistsOnH2) {
  const TlsParties parties;
  const auto& [ca, other_ca, server_here, server_elsewhere, server_of_other_ca, client] = parties;
  const peer::ClientTlsSettings material{ca.certificate_pem, client.certificate_pem,
                                         client.key_pem};
  struct Case {
    const char* name;
    const char* host;
    const Credential* certificate;
    bool demands_client_certificate;
    const char* alpn;
    End end;
    std::string failure;  // a prefix; empty: the echo comes back and the stream ends Closed
    bool echoes;
    const char* sni;
  };
  const std::string unverified = "TLS handshake: certificate verify failed ";
  const Case cases[] = {
      {"mutual TLS", "127.0.0.1", &server_here, true, "h2", End::Clean, "", true, ""},
      {"by name", "localhost", &server_here, false, "h2", End::Clean, "", true, "localhost"},
      {"no close_notify", "127.0.0.1", &server_here, true, "h2", End::Silent,
       "TLS read: unexpected eof while reading", true, ""},
      {"a peer that resets", "127.0.0.1", &server_here, true, "h2", End::Reset,
       "TLS write: ", false, ""},
      {"another CA", "127.0.0.1", &server_of_other_ca, false, "h2", End::Clean,
       unverified + "(unable to get local issuer certificate)", false, ""},
      {"another address", "127.0.0.1", &server_elsewhere, false, "h2", End::Clean,
       unverified + "(IP address mismatch)", false, ""},
      {"another name", "localhost", &server_elsewhere, false, "h2", End::Clean,
       unverified + "(hostname mismatch)", false, ""},
      {"no ALPN", "127.0.0.1", &server_here, false, nullptr, End::Clean,
       "TLS handshake: the server selected no ALPN protocol (h2 is required)", false, ""},
      {"ALPN not offered", "127.0.0.1", &server_here, false, "http/1.1", End::Clean,
       "TLS handshake: bad extension", false, ""},
  };
  const auto bytes = echo_bytes();
  auto rt = runtime::testing::make_runtime(1);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::optional<Listener> listener = listen_tcp(AF_INET);
    ASSERT_TRUE(listener);
    const ServerTls tls{row.certificate, row.demands_client_certificate ? &ca : nullptr, row.alpn};
    TestServer server(*listener, kEchoBytes, row.end, tls);
    const std::string text =
        std::string("https://") + row.host + ":" + std::to_string(server.port());
    const ClientRun run = runtime::testing::value_of(
        *rt, connect_and_echo(endpoint_of(text, true), context_of(&material), &bytes, &server));
    const Served& served = server.finish();
    if (row.failure.empty()) {
      EXPECT_EQ(run.failure, "");
    } else {
      EXPECT_TRUE(run.failure.starts_with(row.failure)) << run.failure;
    }
    if (row.end == End::Reset) {
      EXPECT_EQ(run.written_again, Kind::Failed);
    }
    if (row.echoes) {
      expect_echoed(run, bytes);
      EXPECT_EQ(served.failure, "");
      EXPECT_EQ(served.offered_alpn, std::string("\x02h2", 3));
      EXPECT_EQ(served.sni, row.sni);
      EXPECT_EQ(served.client_name, row.demands_client_certificate ? "vornek client" : "");
    }
  }
}

Awaitable<std::string> handshake_failure(peer::ChannelEndpoint endpoint,
                                         std::shared_ptr<h2::TlsClientContext> tls) {
  auto connecting = ByteStream::connect(endpoint, tls);
  auto connected = co_await std::move(connecting);
  co_return connected ? std::string() : connected.error();
}

// A channel's connections share one context: each still checks its own server's certificate
// against its own host, and a host or SNI of one connection never carries into the next.
TEST(ByteStream, ConnectionsSharingAContextEachVerifyTheirServer) {
  const TlsParties parties;
  const auto& [ca, other_ca, server_here, server_elsewhere, server_of_other_ca, client] = parties;
  const auto context = std::make_shared<h2::TlsClientContext>(
      peer::ClientTlsSettings{ca.certificate_pem, client.certificate_pem, client.key_pem});
  struct Case {
    const char* name;
    const char* host;
    const Credential* certificate;
    std::string failure;  // a prefix; empty: the handshake completes
    const char* sni;
  };
  const std::string unverified = "TLS handshake: certificate verify failed ";
  // In this order, on one context.
  const Case cases[] = {
      {"by name", "localhost", &server_here, "", "localhost"},
      {"another CA", "127.0.0.1", &server_of_other_ca,
       unverified + "(unable to get local issuer certificate)", ""},
      {"by address", "127.0.0.1", &server_here, "", ""},
      {"another address", "127.0.0.1", &server_elsewhere, unverified + "(IP address mismatch)", ""},
      {"another name", "localhost", &server_elsewhere, unverified + "(hostname mismatch)", ""},
      {"by name again", "localhost", &server_here, "", "localhost"},
  };
  auto rt = runtime::testing::make_runtime(1);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::optional<Listener> listener = listen_tcp(AF_INET);
    ASSERT_TRUE(listener);
    TestServer server(*listener, 0, End::Clean, ServerTls{row.certificate, &ca, "h2"});
    const std::string text =
        std::string("https://") + row.host + ":" + std::to_string(server.port());
    const std::string failure =
        runtime::testing::value_of(*rt, handshake_failure(endpoint_of(text, true), context));
    const Served& served = server.finish();
    if (row.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(served.failure, "");
      EXPECT_EQ(served.sni, row.sni);
      EXPECT_EQ(served.client_name, "vornek client");
    } else {
      EXPECT_TRUE(failure.starts_with(row.failure)) << failure;
    }
  }
}

// Material a context cannot use fails every connection before it is tried, with the same text,
// as it would with a context built for each.
TEST(ByteStream, UnusableMaterialFailsEachConnectionOfItsContext) {
  const auto ca = vornek::testing::make_ca("vornek test CA");
  const auto client = vornek::testing::make_client_credential(ca, "vornek client");
  const auto context = std::make_shared<h2::TlsClientContext>(
      peer::ClientTlsSettings{"not a certificate", client.certificate_pem, client.key_pem});
  const RefusingPort refusing;
  const auto endpoint = endpoint_of("https://127.0.0.1:" + std::to_string(refusing.port()), true);
  auto rt = runtime::testing::make_runtime(1);
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(runtime::testing::value_of(*rt, handshake_failure(endpoint, context)),
              "TLS setup: CA certificate: no start line")
        << attempt;
}

}  // namespace

}  // namespace h2_byte_stream_test
