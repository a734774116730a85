#pragma once
// gRPC's c-ares resolver would bring one more copy of c-ares into a process whose host (Node.js)
// exports its own; the native resolver avoids the question. gRPC reads the choice when it first
// starts, so both the peer client and the peer server make it before their first gRPC object.

namespace vornek::peer {

//! Sets GRPC_DNS_RESOLVER to "native" once per process, unless the user chose one.
void use_native_grpc_resolver();

}  // namespace vornek::peer
