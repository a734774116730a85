#pragma once
// TCP keep-alive on a gRPC client channel's connections. grpc++ has no channel argument for it:
// a socket mutator, handed over as a channel argument, sets the options on each socket that the
// channel connects, before it connects. gRPC's headers stay in the .cpp file.

#include <chrono>

namespace grpc {
class ChannelArguments;
}

namespace vornek::peer {

//! Makes every TCP connection of a channel built with `args` send keep-alive probes once it has
//! been idle for `idle` (SO_KEEPALIVE and TCP_KEEPIDLE; the probes' interval and count stay the
//! system's). A unix-domain socket is left as it is.
void set_tcp_keepalive(grpc::ChannelArguments& args, std::chrono::seconds idle);

}  // namespace vornek::peer
