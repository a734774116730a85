#pragma once
// The cloud embedding models as JavaScript builds them: from an options argument read like every
// cloud factory's, and their vectors as JavaScript reads them. Shared by `EmbeddingModel`'s
// factories and the embedding model classes of the providers area, which differ only in the
// object they wrap the model in.

#include <memory>
#include <string_view>
#include <vector>

#include "napi/error.hpp"

namespace vornek::llm {
class OpenAiEmbeddingModel;
class OpenAiCompatEmbeddingModel;
}  // namespace vornek::llm

namespace vornek::node::types {

//! OpenAI's own embedding model with its default model and dimensions. The options are read and
//! checked as the other cloud factories' are; only `apiKey` is used (looked up for "openai"
//! when absent or empty): `model` and `baseUrl` have no effect.
napi::Result<std::shared_ptr<llm::OpenAiEmbeddingModel>> openai_embedding_model_from_options(
    napi_env env, napi_value options);

//! The embedding model of a named OpenAI-compatible vendor ("cohere", "together",
//! "fireworks"); the options' `model` and `baseUrl` replace the vendor's defaults.
napi::Result<std::shared_ptr<llm::OpenAiCompatEmbeddingModel>> compat_embedding_model_from_options(
    napi_env env, napi_value options, std::string_view vendor);

//! Each 32-bit component widened exactly, never re-rounded through text.
std::vector<std::vector<double>> widen_embedding_vectors(
    const std::vector<std::vector<float>>& vectors);

}  // namespace vornek::node::types
