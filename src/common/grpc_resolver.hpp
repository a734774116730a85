#pragma once
// gRPC's c-ares resolver would bring one more copy of c-ares into a process whose host (Node.js)
// exports its own; the native resolver avoids the question. gRPC reads the choice when it first
// starts, so every user of gRPC (the peer client and server, the OTLP exporter) makes it before
// its first gRPC object.

#include <cstdlib>
#include <mutex>

namespace vornek::common {

//! Sets GRPC_DNS_RESOLVER to "native" once per process, unless the user chose one.
inline void use_native_grpc_resolver() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("GRPC_DNS_RESOLVER", "native", 0); });
}

}  // namespace vornek::common
