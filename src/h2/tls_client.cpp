#include "h2/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "h2/socket_calls.hpp"

namespace vornek::h2 {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace tls_client {

using IoKind = IoResult::Kind;

struct FreeOpenSsl {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeOpenSsl>;

// ALPN's wire form: each protocol name after its length.
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};

// OpenSSL queues its errors per thread. Emptied before a call, so that the reason read is this
// call's, and after it, so that nothing of this connection shows in another's text.
class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// The earliest error queued, the cause of those after it: "certificate verify failed".
std::string queued_reason() {
  const unsigned long code = ERR_peek_error();
  if (code == 0) return {};
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string setup_failure(std::string_view what) {
  std::string reason = queued_reason();
  return "TLS setup: " + std::string(what) + ": " + (reason.empty() ? "failed" : reason);
}

// A key that needs a passphrase fails: OpenSSL's default would ask for one on the terminal.
int no_passphrase(char*, int, int, void*) {
  return 0;
}

// --- The socket under the session ---
// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has reset, ending a process that does not ignore it; this one sends with send_some, which
// does not.

int fd_of(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int socket_write(BIO* bio, const char* bytes, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = send_some(fd_of(bio), bytes, static_cast<std::size_t>(size));
  if (sent < 0 && would_block(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int socket_read(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = receive_some(fd_of(bio), into, static_cast<std::size_t>(size));
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (got < 0 && would_block(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

// The record layer asks whether a read of nothing was the end of the stream (which it reports as
// a truncation) and flushes after each flight; nothing else applies to a socket.
long socket_control(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornek socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, socket_write);
      BIO_meth_set_read(made, socket_read);
      BIO_meth_set_ctrl(made, socket_control);
    }
    return made;
  }();
  return method;
}

// --- The context ---

// Every certificate of a PEM text, at least one.
std::expected<std::vector<Owned<X509>>, std::string> read_certificates(std::string_view pem,
                                                                       std::string_view what) {
  Owned<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!text) return std::unexpected(setup_failure(what));
  std::vector<Owned<X509>> certificates;
  while (X509* certificate = PEM_read_bio_X509(text.get(), nullptr, no_passphrase, nullptr))
    certificates.emplace_back(certificate);
  // The end of the text reads as a missing start line; anything else is a broken certificate.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (certificates.empty() || !at_end) return std::unexpected(setup_failure(what));
  ERR_clear_error();
  return certificates;
}

std::expected<void, std::string> trust_only(SSL_CTX* context, std::string_view ca_pem) {
  auto roots = read_certificates(ca_pem, "CA certificate");
  if (!roots) return std::unexpected(roots.error());
  // A new context's store is empty: the system's roots come only when asked for, never here.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& root : *roots)
    if (X509_STORE_add_cert(store, root.get()) != 1)
      return std::unexpected(setup_failure("CA certificate"));
  return {};
}

std::expected<void, std::string> present_identity(SSL_CTX* context,
                                                  const peer::ClientTlsSettings& settings) {
  auto chain = read_certificates(settings.cert_chain_pem, "client certificate");
  if (!chain) return std::unexpected(chain.error());
  if (SSL_CTX_use_certificate(context, chain->front().get()) != 1)
    return std::unexpected(setup_failure("client certificate"));
  for (std::size_t i = 1; i < chain->size(); ++i)
    if (SSL_CTX_add1_chain_cert(context, (*chain)[i].get()) != 1)
      return std::unexpected(setup_failure("client certificate chain"));
  const std::string_view key_pem = settings.private_key_pem;
  Owned<BIO> text(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Owned<EVP_PKEY> key(text ? PEM_read_bio_PrivateKey(text.get(), nullptr, no_passphrase, nullptr)
                           : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    return std::unexpected(setup_failure("client key"));
  return {};
}

std::expected<Owned<SSL_CTX>, std::string> client_context(const peer::ClientTlsSettings& settings) {
  Owned<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1)
    return std::unexpected(setup_failure("context"));
  // A write that wanted readiness is retried with the same bytes, perhaps from a buffer that has
  // moved since, and may be taken in part, as a socket's would.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A renegotiation (TLS 1.2) would make a write wait for handshake records that only a read
  // takes in; HTTP/2 forbids it anyway. Without read-ahead, a read of more than a record's 16 KiB
  // leaves no decrypted bytes in OpenSSL that the socket's readiness would not announce.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (auto trusted = trust_only(context.get(), settings.ca_pem); !trusted)
    return std::unexpected(trusted.error());
  const bool anonymous = settings.cert_chain_pem.empty() && settings.private_key_pem.empty();
  if (!anonymous)
    if (auto presented = present_identity(context.get(), settings); !presented)
      return std::unexpected(presented.error());
  return context;
}

bool is_ip_address(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The certificate must name `host`: an IP address among its IP addresses, a name among its DNS
// names. Only a name goes out as SNI, which carries no addresses.
std::expected<void, std::string> expect_host(SSL* ssl, std::string_view host) {
  const std::string name(host);
  if (name.empty()) return std::unexpected(std::string("TLS setup: no host to verify"));
  const bool expected = is_ip_address(name)
                            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                            : SSL_set1_host(ssl, name.c_str()) == 1 &&
                                  SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  if (!expected) return std::unexpected(setup_failure("host " + name));
  return {};
}

// --- Outcomes ---

std::string failure_reason(int error, int saved_errno) {
  std::string reason = queued_reason();
  if (!reason.empty()) return reason;
  if (error == SSL_ERROR_SYSCALL && saved_errno != 0)
    return std::system_category().message(saved_errno);
  return "the connection ended";
}

IoResult failed_call_outcome(SSL* ssl, int result, int saved_errno, std::string_view step) {
  const int error = SSL_get_error(ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return IoResult::want_read();
    case SSL_ERROR_WANT_WRITE:
      return IoResult::want_write();
    // The peer's close_notify. Its silent end instead reads as a truncation (SSL_ERROR_SSL,
    // "unexpected eof while reading"): TLS cannot tell it from a cut connection.
    case SSL_ERROR_ZERO_RETURN:
      return IoResult::closed();
    default:
      return IoResult::failed(std::string(step) + ": " + failure_reason(error, saved_errno));
  }
}

// One call into OpenSSL, `call(moved)`, named `step` in a failure: Done with the bytes it moved,
// else what SSL_get_error makes of it. errno is taken at once, before anything else can set it:
// it is the reason of a failed system call under the session.
template <class Call>
IoResult ssl_step(SSL* ssl, std::string_view step, Call call) {
  const ErrorQueueScope errors;
  std::size_t moved = 0;
  errno = 0;
  const int result = call(moved);
  const int saved_errno = errno;
  if (result == 1) return IoResult::done(moved);
  return failed_call_outcome(ssl, result, saved_errno, step);
}

// OpenSSL itself fails a server that picks a protocol the client did not offer: what is left
// to refuse is a server that picked none.
IoResult alpn_outcome(const SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2")
    return IoResult::done(0);
  return IoResult::failed("TLS handshake: the server selected no ALPN protocol (h2 is required)");
}

}  // namespace tls_client

void TlsClientContext::FreeContext::operator()(ssl_ctx_st* context) const {
  SSL_CTX_free(context);
}

TlsClientContext::TlsClientContext(const peer::ClientTlsSettings& settings)
    : context_([&]() -> decltype(context_) {
        const tls_client::ErrorQueueScope errors;
        auto built = tls_client::client_context(settings);
        if (!built) return std::unexpected(std::move(built.error()));
        return std::unique_ptr<ssl_ctx_st, FreeContext>(built->release());
      }()) {}

TlsClientContext::~TlsClientContext() = default;

void TlsClient::FreeSsl::operator()(ssl_st* ssl) const {
  SSL_free(ssl);
}

TlsClient::~TlsClient() = default;

std::expected<std::unique_ptr<TlsClient>, std::string> TlsClient::create(TlsClientContext& context,
                                                                         std::string_view host) {
  using namespace tls_client;
  const ErrorQueueScope errors;
  if (!context.context_) return std::unexpected(context.context_.error());
  // The session holds its own reference to the context.
  std::unique_ptr<TlsClient> client(new TlsClient(SSL_new(context.context_->get())));
  SSL* ssl = client->ssl_.get();
  if (ssl == nullptr) return std::unexpected(setup_failure("session"));
  if (auto named = expect_host(ssl, host); !named) return std::unexpected(named.error());
  // SSL_set_alpn_protos answers 0 for success.
  if (SSL_set_alpn_protos(ssl, kAlpnH2, sizeof kAlpnH2) != 0)
    return std::unexpected(setup_failure("ALPN"));
  const BIO_METHOD* method = socket_method();
  BIO* socket = method != nullptr ? BIO_new(method) : nullptr;
  if (socket == nullptr) return std::unexpected(setup_failure("socket"));
  SSL_set_bio(ssl, socket, socket);
  return client;
}

void TlsClient::attach(int fd) {
  BIO* socket = SSL_get_rbio(ssl_.get());
  BIO_set_data(socket, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(socket, 1);
}

IoResult TlsClient::handshake() {
  using namespace tls_client;
  SSL* ssl = ssl_.get();
  IoResult outcome =
      ssl_step(ssl, "TLS handshake", [ssl](std::size_t&) { return SSL_connect(ssl); });
  if (outcome.kind == IoKind::Done) return alpn_outcome(ssl);
  if (outcome.kind == IoKind::Closed)
    return IoResult::failed("TLS handshake: the server closed the connection");
  // The verifier's own words say which check the server's certificate failed.
  const long verified = SSL_get_verify_result(ssl);
  if (outcome.kind == IoKind::Failed && verified != X509_V_OK)
    outcome.error += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
  return outcome;
}

IoResult TlsClient::read(std::span<std::uint8_t> into) {
  using namespace tls_client;
  SSL* ssl = ssl_.get();
  return ssl_step(ssl, "TLS read", [ssl, into](std::size_t& moved) {
    return SSL_read_ex(ssl, into.data(), into.size(), &moved);
  });
}

IoResult TlsClient::write(std::span<const std::uint8_t> bytes) {
  using namespace tls_client;
  if (bytes.empty()) return IoResult::done(0);
  SSL* ssl = ssl_.get();
  return ssl_step(ssl, "TLS write", [ssl, bytes](std::size_t& moved) {
    return SSL_write_ex(ssl, bytes.data(), bytes.size(), &moved);
  });
}

}  // namespace vornek::h2
