#pragma once
// `LlmProviderDefaults`: a chat model paired with one set of completion defaults. Its with...
// methods change the shared defaults and hand back a new handle on them (they never copy); its
// `extract` asks the model for JSON that follows a caller's schema, with the defaults applied.

namespace vornek::node::providers {

//! Declares `LlmProviderDefaults` and commits its member block.
void register_llm_provider_defaults_class();

}  // namespace vornek::node::providers
