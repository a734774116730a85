// The model manager area's load-time registration. The class is declared first; its member
// blocks follow in their places in the sequence, the first one here, the later ones (and the
// area's other classes and exports) at theirs.

#include "node/areas.hpp"
#include "node/manager/model_manager.hpp"

namespace vornek::node::manager_area {

void register_manager_area() {
  declare_model_manager_class();
  commit_model_manager_members();
  commit_model_manager_hub_member();
}

}  // namespace vornek::node::manager_area
