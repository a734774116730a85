#include "node/areas.hpp"
#include "node/providers/model.hpp"
#include "node/providers/provider_enums.hpp"
#include "node/providers/provider_helpers.hpp"

namespace vornek::node::providers_area {

void register_providers_area() {
  providers::register_provider_enumerations();
  providers::register_model_class();
  providers::register_provider_helper_exports();
}

}  // namespace vornek::node::providers_area
