#pragma once
// What every user of gRPC in the process (the peer client and server, the control-plane and
// model-server clients, the OTLP exporter) calls before its first gRPC object:
//
// - gRPC's c-ares resolver would bring one more copy of c-ares into a process whose host
//   (Node.js) exports its own; the native resolver avoids the question. gRPC reads the choice
//   when it first starts.
// - The "poll" engine, where each completion queue polls its own calls' sockets: the thread
//   that drives a call reads its socket itself (see grpc_completion_thread.hpp) when no call on
//   another queue shares the connection. Read at the same start; a user's own choice stays.
// - On Linux, grpc++ runs callback-API completions on threads that poll one queue shared by all
//   channels and servers. The queue and its threads go when the last channel or server that
//   used it is destroyed; when that happens on one of those threads (a finished call's reactor
//   holding the last reference to its channel, through its ClientContext), the thread frees the
//   queue it is still polling. One reference held for the life of the process keeps the queue,
//   so a channel may be let go on any thread.

namespace vornek::common {

//! Sets GRPC_DNS_RESOLVER to "native" and GRPC_POLL_STRATEGY to "poll", each unless the user
//! chose it, and takes the process's hold on the callback queue; once per process, and safe to
//! call from any thread.
void prepare_grpc();

}  // namespace vornek::common
