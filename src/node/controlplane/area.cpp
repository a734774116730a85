#include "node/areas.hpp"
#include "node/controlplane/client.hpp"

namespace vornek::node::controlplane {

// After `ModelClient`, in this order: the exports, which thus come first among the module's,
// then the client's class and block. The worker's enumeration follows `JsRunStatus`, its classes
// the client's.
void register_control_plane_area() {
  register_run_status_export();
  register_control_plane_client();
}

}  // namespace vornek::node::controlplane
