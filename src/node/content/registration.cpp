// The content area's load-time registration: the `ContentStore` class. The area has no exports.

#include "node/areas.hpp"
#include "node/content/content_store.hpp"

namespace vornek::node::content_area {

void register_content_area() { register_content_store_class(); }

}  // namespace vornek::node::content_area
