/*
 * Picks gRPC's resolver through the environment, where setenv's 0 keeps an existing value, even an
 * empty one.
 */
#include "peer/grpc_resolver.hpp"

#include <cstdlib>
#include <mutex>

namespace vornek::peer {

void use_native_grpc_resolver() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("GRPC_DNS_RESOLVER", "native", 0); });
}

}  // namespace vornek::peer
