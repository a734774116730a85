#pragma once
// The fixed HTTPS endpoints of the vendors whose APIs the providers, the presets and the
// embedding models call: each is a base URL without a trailing slash, to which a call appends
// its path ("/chat/completions", "/embeddings", ...). Bedrock's and Azure's hosts depend on the
// customer's region or resource and are formed by their providers.

#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm::vendor_endpoints {

inline constexpr std::string_view kOpenAi = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenRouter = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kPerplexity = "https://api.perplexity.ai";
inline constexpr std::string_view kXai = "https://api.x.ai/v1";
inline constexpr std::string_view kGroq = "https://api.groq.com/openai/v1";
inline constexpr std::string_view kCohere = "https://api.cohere.ai/compatibility/v1";
inline constexpr std::string_view kMistral = "https://api.mistral.ai/v1";
inline constexpr std::string_view kDeepSeek = "https://api.deepseek.com";
inline constexpr std::string_view kTogether = "https://api.together.xyz/v1";
inline constexpr std::string_view kFireworks = "https://api.fireworks.ai/inference/v1";

//! Gemini's API, version v1beta; calls append "/models/{model}:generateContent" and the like.
inline constexpr std::string_view kGemini = "https://generativelanguage.googleapis.com/v1beta";

//! Bedrock's regional host is kBedrockHostPrefix + region + kBedrockHostSuffix.
inline constexpr std::string_view kBedrockHostPrefix = "https://bedrock-mantle.";
inline constexpr std::string_view kBedrockHostSuffix = ".api.aws";
//! Azure's host is "https://" + resource name + kAzureHostSuffix.
inline constexpr std::string_view kAzureHostSuffix = ".openai.azure.com";

//! The base URL a call to `vendor` starts from: `fixed`, unless a replacement was set for the
//! vendor. Vendors are named by their provider ids ("openai", "groq", "azure", "bedrock", ...)
//! and the fal hosts by "fal-queue" and "fal-direct". For Azure and Bedrock a replacement stands
//! for the whole host the resource or region would form ("https://{resource}.openai.azure.com",
//! "https://bedrock-mantle.{region}.api.aws"). Only test programs set replacements, to reach a
//! local server; a provider reads the URL once, when it is built.
std::string base_url_of(std::string_view vendor, std::string_view fixed);

//! The replacement set for `vendor`, if any.
std::optional<std::string> replaced_base_url(std::string_view vendor);

//! Sets (or, with none, removes) the replacement for `vendor`. Safe from any thread.
void replace_base_url(std::string_view vendor, std::optional<std::string> url);

}  // namespace vornek::llm::vendor_endpoints
