#pragma once
// The fifteen cloud chat provider classes (`OpenAiProvider`, `GroqProvider`, ...): instances
// come only from their static `create`, each holds one vendor's provider and offers the call
// members of `Model` and `modelId`; `OpenAiProvider` also speaks (`textToSpeech`), and the
// Cohere, Together and Fireworks classes make embedding models (static `embeddingModel`).
//
// The classes are registered in groups, each at its own place in the providers area's load
// order; every group declares a class and then commits its block, class by class.

namespace vornek::node::providers {

//! `OpenRouterProvider`, `PerplexityProvider`.
void register_openrouter_perplexity_classes();
//! The `JsAuthMethod` export, then `OpenAiCompatProvider`.
void register_openai_compat_provider_class();
//! `XaiProvider`.
void register_xai_provider_class();
//! `GroqProvider`, `AzureOpenAiProvider`.
void register_groq_azure_classes();
//! `CohereProvider` (`CustomProvider` follows it in the load order).
void register_cohere_provider_class();
//! `GeminiProvider`, `OpenAiProvider`, `BedrockProvider`, `MistralProvider`, `DeepSeekProvider`.
void register_vendor_provider_classes();
//! `TogetherProvider`.
void register_together_provider_class();
//! `AnthropicProvider` (`DiffusionProvider` follows it in the load order).
void register_anthropic_provider_class();
//! `FireworksProvider` (the mistral.rs classes follow it).
void register_fireworks_provider_class();

}  // namespace vornek::node::providers
