/*
 * Registers the citation class and then the reasoning class, delegating to their own functions.
 */
#include "node/types/response_value_classes.hpp"

#include "node/types/citation.hpp"
#include "node/types/reasoning_trace.hpp"

namespace vornek::node::types {

void register_citation_and_reasoning() {
  register_citation_class();
  register_reasoning_trace_class();
}

}  // namespace vornek::node::types
