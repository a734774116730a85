// The voice-conversion area's load-time registration: each class is declared just before its
// member block.

#include "node/areas.hpp"
#include "node/vc/model.hpp"
#include "node/vc/rvc.hpp"

namespace vornek::node::vc {

void register_vc_area() {
  declare_rvc_backend_class();
  register_rvc_backend_members();
  declare_vc_model_class();
  register_vc_model_members();
}

}  // namespace vornek::node::vc
