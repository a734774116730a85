#pragma once
// The provider helper functions exported by the providers area: key lookup, the providers' key
// variables, context windows, inline artifacts, price registration and the tail text of a
// provider's HTTP error.

namespace vornek::node::providers {

//! Registers resolveApiKey, providerEnvVars, getContextWindow, envVarForProvider,
//! extractInlineArtifacts, registerFromModelInfo and formatProviderHttpTail, in that order.
void register_provider_helper_exports();

}  // namespace vornek::node::providers
