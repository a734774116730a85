#include "peer/tcp_keepalive.hpp"

#include <grpc/support/sync.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>


// gRPC takes a socket mutator through GRPC_ARG_SOCKET_MUTATOR but installs no header that says
// what one is. These are its declarations as the library (1.51) defines and exports them: a
// mutator starts with its table of functions and its reference count, which
// grpc_socket_mutator_init sets; gRPC calls `destroy` when the last channel argument holding it
// is gone. The test that reads the options back from a connected socket checks the layout.
enum grpc_fd_usage {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
};

struct grpc_mutate_socket_info {
  int fd;
  grpc_fd_usage usage;
};

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace vornek::peer {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace tcp_keepalive {

struct KeepaliveMutator {
  grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
  int idle_seconds;
};

KeepaliveMutator* keepalive_of(grpc_socket_mutator* mutator) {
  return reinterpret_cast<KeepaliveMutator*>(mutator);
}

bool is_tcp(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
  return domain == AF_INET || domain == AF_INET6;
}

// False fails the connection attempt, as gRPC's own socket options do when they cannot be set.
bool set_keepalive(int fd, grpc_socket_mutator* mutator) {
  return set_socket_keepalive(fd, std::chrono::seconds(keepalive_of(mutator)->idle_seconds));
}

// Channels whose arguments compare equal may share connections: mutators of the same idle time
// set the same options.
int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  const int left = keepalive_of(a)->idle_seconds;
  const int right = keepalive_of(b)->idle_seconds;
  return (left > right) - (left < right);
}

void destroy(grpc_socket_mutator* mutator) {
  delete keepalive_of(mutator);
}

constexpr grpc_socket_mutator_vtable kKeepaliveVtable{set_keepalive, compare, destroy, nullptr};

}  // namespace tcp_keepalive

bool set_socket_keepalive(int fd, std::chrono::seconds idle) {
  if (!tcp_keepalive::is_tcp(fd)) return true;
  const int on = 1;
  const int idle_seconds = static_cast<int>(idle.count());
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0;
}

void set_tcp_keepalive(grpc::ChannelArguments& args, std::chrono::seconds idle) {
  using namespace tcp_keepalive;
  auto* mutator = new KeepaliveMutator{{}, static_cast<int>(idle.count())};
  grpc_socket_mutator_init(&mutator->base, &kKeepaliveVtable);
  // The arguments take over the reference that init counted.
  args.SetSocketMutator(&mutator->base);
}

}  // namespace vornek::peer
