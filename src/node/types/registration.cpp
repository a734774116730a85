/*
 * Runs the registration functions of this area one after another, in a fixed order. It keeps no
 * state and gets no result back from the steps.
 */
#include "node/areas.hpp"
#include "node/providers/tract_embed.hpp"
#include "node/types/abstract_bases.hpp"
#include "node/types/chat_window.hpp"
#include "node/types/citation.hpp"
#include "node/types/content_inputs.hpp"
#include "node/types/embedding_model.hpp"
#include "node/types/events.hpp"
#include "node/types/http_client.hpp"
#include "node/types/job_handle.hpp"
#include "node/types/memory/memory_registration.hpp"
#include "node/types/pricing.hpp"
#include "node/types/prompts.hpp"
#include "node/types/reasoning_trace.hpp"
#include "node/types/token_counters.hpp"
#include "node/types/tool.hpp"
#include "node/types/usage.hpp"
#include "node/types/usage_recording.hpp"
#include "node/types/usage_retry_exports.hpp"

namespace vornek::node::types {

// The order of the calls is the order of registration, so a new group should be placed with care.
// `Citation` and `ReasoningTrace` are registered separately, with the embedding exports between
// them; the function that registers both in a row would give a different order.
void register_tools_usage_events() {
  register_chat_window();
  register_usage_event_exports();
  register_http_client();
  register_retry_and_provider_exports();
  register_usage_recording();
  register_http_client_config_exports();
  register_abstract_bases();
  register_tool_classes();
  register_usage_classes();
  register_event_classes();
  register_memory_classes();
  register_token_counting_and_messages();
  register_pricing_exports();
  register_prompt_classes();
  register_citation_class();
  register_embedding_model();
  providers::register_local_embedding_factory();
  register_reasoning_trace_class();
  register_job_handle();
  register_content_inputs();
}

}  // namespace vornek::node::types
