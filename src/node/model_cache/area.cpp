// The model-cache area's load-time registration, the first of the module: both classes are
// declared before either member block is committed. The area has no exports.

#include "node/areas.hpp"
#include "node/model_cache/cache.hpp"
#include "node/model_cache/js_progress.hpp"

namespace vornek::node::model_cache_area {

void register_model_cache_area() {
  declare_model_cache_class();
  declare_progress_callback_class();
  register_model_cache_members();
  register_progress_callback_members();
}

}  // namespace vornek::node::model_cache_area
