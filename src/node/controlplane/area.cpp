#include "node/areas.hpp"
#include "node/controlplane/client.hpp"
#include "node/controlplane/worker.hpp"

namespace vornek::node::controlplane {

// After `ModelClient`, in this order: the two enumerations, which thus come first among the
// module's exports, then the client's class and block, then the worker's classes and blocks.
void register_control_plane_area() {
  register_run_status_export();
  register_admission_mode_export();
  register_control_plane_client();
  register_control_plane_worker();
}

}  // namespace vornek::node::controlplane
