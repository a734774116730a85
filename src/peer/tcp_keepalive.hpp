#pragma once
// TCP keep-alive on the control plane's client connections: those of a gRPC channel and those a
// client connects itself. grpc++ has no channel argument for it: a socket mutator, handed over as
// a channel argument, sets the options on each socket that the channel connects, before it
// connects. gRPC's headers stay in the .cpp file.

#include <chrono>

namespace grpc {
class ChannelArguments;
}

namespace vornek::peer {

//! Makes every TCP connection of a channel built with `args` send keep-alive probes once it has
//! been idle for `idle` (SO_KEEPALIVE and TCP_KEEPIDLE; the probes' interval and count stay the
//! system's). A unix-domain socket is left as it is.
void set_tcp_keepalive(grpc::ChannelArguments& args, std::chrono::seconds idle);

//! The same options on one socket. A unix-domain socket is left as it is; false when an option
//! cannot be set (errno says why).
bool set_socket_keepalive(int fd, std::chrono::seconds idle);

}  // namespace vornek::peer
