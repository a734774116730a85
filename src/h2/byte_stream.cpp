#include "h2/byte_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "h2/socket_calls.hpp"
#include "h2/tls_client.hpp"
#include "peer/tcp_keepalive.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fd_watch.hpp"
#include "runtime/time.hpp"

namespace vornek::h2 {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace byte_stream {

using IoKind = IoResult::Kind;

// How long an address's connection, and then the TLS handshake, may take: as long as gRPC's
// clients give them.
constexpr std::chrono::seconds kStepLimit{20};
using Connecting = std::expected<std::unique_ptr<ByteStream>, std::string>;

std::string reason_of(int error) {
  return std::system_category().message(error);
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected socket and the watch of its readiness, which ends before the socket is closed.
struct Socket {
  OwnedFd fd;
  std::unique_ptr<runtime::FdWatch> watch;
};

// --- Where to connect ---

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  int protocol = 0;
};

// A target as peer::parse_channel_endpoint writes it: a unix socket's path, or a host (without
// the brackets of an IPv6 address) and a port.
struct Target {
  std::string unix_path;
  std::string host;
  std::string port;
  std::string text;  //!< "host:port" or the unix target, for failure texts
};

std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::expected<Target, std::string> target_of(const std::string& target) {
  if (target.starts_with("unix:")) {
    std::string_view path = std::string_view(target).substr(5);
    // gRPC's other form, "unix:///run/control.sock", names an absolute path.
    if (path.starts_with("//")) {
      path.remove_prefix(2);
      if (!path.starts_with('/'))
        return std::unexpected("connect " + target + ": a unix:// path must be absolute");
    }
    if (path.empty()) return std::unexpected("connect " + target + ": no path");
    return Target{std::string(path), {}, {}, target};
  }
  if (!target.starts_with("dns:///"))
    return std::unexpected("resolve " + target + ": not a dns:/// or unix: target");
  const std::string_view authority = std::string_view(target).substr(7);
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return std::unexpected("resolve " + target + ": no port");
  return Target{{},
                without_brackets(authority.substr(0, colon)),
                std::string(authority.substr(colon + 1)),
                std::string(authority)};
}

std::expected<Address, std::string> unix_address(const std::string& path) {
  Address address;
  auto* un = reinterpret_cast<sockaddr_un*>(&address.storage);
  if (path.size() >= sizeof un->sun_path)
    return std::unexpected(std::string("the path is too long"));
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  address.family = AF_UNIX;
  return address;
}

// Blocks on the resolver (files, DNS): run off the calling thread.
std::expected<std::vector<Address>, std::string> look_up(const std::string& host,
                                                         const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0)
    return std::unexpected(status == EAI_SYSTEM ? reason_of(errno) : ::gai_strerror(status));
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    address.protocol = entry->ai_protocol;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

runtime::Awaitable<std::expected<std::vector<Address>, std::string>> addresses_of(Target target) {
  if (!target.unix_path.empty()) {
    auto address = unix_address(target.unix_path);
    if (!address) co_return std::unexpected("connect " + target.text + ": " + address.error());
    co_return std::vector<Address>{*address};
  }
  auto resolving = runtime::run_blocking(
      [host = target.host, port = target.port] { return look_up(host, port); });
  auto addresses = co_await std::move(resolving);
  if (!addresses) co_return std::unexpected("resolve " + target.text + ": " + addresses.error());
  co_return std::move(*addresses);
}

// --- Connecting ---

// A non-blocking socket with the options of a control-plane connection; errno when it fails.
std::expected<OwnedFd, int> open_socket(int family, int protocol) {
  OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (fd.get() < 0) return std::unexpected(errno);
  if (family == AF_UNIX) return fd;
  // HTTP/2's small frames (pings, window updates, a short message) go out at once.
  const int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      !peer::set_socket_keepalive(fd.get(), peer::kTcpKeepaliveIdle))
    return std::unexpected(errno);
  return fd;
}

runtime::Awaitable<std::expected<Socket, std::string>> connect_to(Address address) {
  auto opened = open_socket(address.family, address.protocol);
  if (!opened) co_return std::unexpected(reason_of(opened.error()));
  const int fd = opened->get();
  Socket connection{std::move(*opened), runtime::FdWatch::open(fd)};
  if (!connection.watch) co_return std::unexpected(std::string("no runtime to wait on"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
    co_return std::move(connection);
  if (errno != EINPROGRESS && errno != EINTR) co_return std::unexpected(reason_of(errno));
  // Nothing else holds this watch yet: the wait ends when the connection is made or refused.
  const bool ready = co_await connection.watch->writable();
  int error = ready ? 0 : ECANCELED;
  socklen_t size = sizeof error;
  if (ready && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) co_return std::unexpected(reason_of(error));
  co_return std::move(connection);
}

// The first of the target's addresses that accepts the connection.
runtime::Awaitable<std::expected<Socket, std::string>> connect_any(Target target) {
  auto listing = addresses_of(target);
  auto addresses = co_await std::move(listing);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  std::string last_reason;
  for (const Address& address : *addresses) {
    // An address that drops what is sent to it costs its own limit, and the next one is tried.
    auto connecting = runtime::timeout(kStepLimit, connect_to(address));
    auto connected = co_await std::move(connecting);
    if (!connected) {
      last_reason = "timed out";
      continue;
    }
    if (*connected) co_return std::move(**connected);
    last_reason = std::move(connected->error());
  }
  co_return std::unexpected("connect " + target.text + ": " + last_reason);
}

runtime::Awaitable<std::expected<void, std::string>> shake_hands(TlsClient& tls,
                                                                 runtime::FdWatch& watch) {
  for (;;) {
    IoResult step = tls.handshake();
    if (step.kind == IoKind::Done) co_return std::expected<void, std::string>{};
    if (step.kind == IoKind::Failed) co_return std::unexpected(std::move(step.error));
    bool ready = false;
    if (step.kind == IoKind::WantRead) {
      ready = co_await watch.readable();
    } else {
      ready = co_await watch.writable();
    }
    if (!ready) co_return std::unexpected(std::string("TLS handshake: cancelled"));
  }
}

// --- The stream ---

IoResult plain_read(int fd, std::span<std::uint8_t> into) {
  const ssize_t got = receive_some(fd, into.data(), into.size());
  if (got > 0) return IoResult::done(static_cast<std::size_t>(got));
  if (got == 0) return IoResult::closed();
  if (would_block(errno)) return IoResult::want_read();
  return IoResult::failed("read: " + reason_of(errno));
}

IoResult plain_write(int fd, std::span<const std::uint8_t> bytes) {
  const ssize_t sent = send_some(fd, bytes.data(), bytes.size());
  if (sent >= 0) return IoResult::done(static_cast<std::size_t>(sent));
  if (would_block(errno)) return IoResult::want_write();
  return IoResult::failed("write: " + reason_of(errno));
}

class SocketStream final : public ByteStream {
 public:
  SocketStream(Socket socket, std::unique_ptr<TlsClient> tls)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}
  ~SocketStream() override { close(); }

  IoResult read(std::span<std::uint8_t> into) override {
    if (closed_) return IoResult::failed("read: the connection was closed");
    if (into.empty()) return IoResult::failed("read: no room to read into");
    return tls_ ? tls_->read(into) : plain_read(socket_.fd.get(), into);
  }

  IoResult write(std::span<const std::uint8_t> bytes) override {
    if (closed_) return IoResult::failed("write: the connection was closed");
    return tls_ ? tls_->write(bytes) : plain_write(socket_.fd.get(), bytes);
  }

  runtime::Awaitable<bool> readable() override { return socket_.watch->readable(); }
  runtime::Awaitable<bool> writable() override { return socket_.watch->writable(); }

  // The descriptor stays open until the stream is destroyed: a wait that close() ended may
  // still be unwinding inside the watch, and the watch must end before its descriptor closes
  // (a reused descriptor number would otherwise be another socket's).
  void close() override {
    if (closed_) return;
    closed_ = true;
    socket_.watch->close();
    ::shutdown(socket_.fd.get(), SHUT_RDWR);
  }

 private:
  Socket socket_;
  std::unique_ptr<TlsClient> tls_;
  bool closed_ = false;
};

runtime::Awaitable<Connecting> open_stream(Target target, std::unique_ptr<TlsClient> tls) {
  auto connecting = connect_any(std::move(target));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (tls) {
    tls->attach(connected->fd.get());
    auto shaking = runtime::timeout(kStepLimit, shake_hands(*tls, *connected->watch));
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return std::unexpected(std::string("TLS handshake: timed out"));
    if (!*shaken) co_return std::unexpected(std::move(shaken->error()));
  }
  co_return std::unique_ptr<ByteStream>(
      std::make_unique<SocketStream>(std::move(*connected), std::move(tls)));
}

runtime::Awaitable<Connecting> connect_failed(std::string why) {
  co_return std::unexpected(std::move(why));
}

}  // namespace byte_stream

// Not a coroutine itself: the endpoint is read before it returns, and a TLS context that could
// not be built fails before any connection is made.
runtime::Awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> ByteStream::connect(
    const peer::ChannelEndpoint& endpoint, const std::shared_ptr<TlsClientContext>& tls) {
  using namespace byte_stream;
  auto target = target_of(endpoint.target);
  if (!target) return connect_failed(std::move(target.error()));
  std::unique_ptr<TlsClient> session;
  if (endpoint.tls) {
    if (tls == nullptr) return connect_failed("TLS setup: no TLS material given");
    auto created = TlsClient::create(*tls, without_brackets(endpoint.host));
    if (!created) return connect_failed(std::move(created.error()));
    session = std::move(*created);
  }
  return open_stream(std::move(*target), std::move(session));
}

}  // namespace vornek::h2
