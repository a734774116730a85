#include "telemetry/layer.hpp"

#include <algorithm>

namespace vornek::telemetry {

std::vector<SpanRef> Context::scope_from_root(SpanId id) const {
  std::vector<SpanRef> scope;
  // Each child holds a reference to its parent, so an open span's ancestors are all open.
  for (auto span = registry_->get(id); span; span = registry_->get(span->parent()))
    scope.push_back(*span);
  std::ranges::reverse(scope);
  return scope;
}

}  // namespace vornek::telemetry
