#pragma once
// Between the model layer's records and the llama.cpp back-end's: a request's messages become
// the back-end's (text only), its results, chunks and errors the model layer's.

#include <vector>

#include "llm/llamacpp/llamacpp_error.hpp"
#include "llm/llamacpp/llamacpp_generation.hpp"
#include "llm/llm_error.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"

namespace vornek::llm::llamacpp {

//! Each message's role and text: a text content as it is, otherwise the texts of its text parts
//! joined by "\n" (other parts dropped). Tool calls, names and results are not carried.
std::vector<LlamaCppChatMessage> to_llamacpp_messages(const std::vector<ChatMessage>& messages);

ModelResponse to_model_response(LlamaCppInferenceResult result);
StreamChunk to_stream_chunk(LlamaCppInferenceChunk chunk);
//! A provider error of "llamacpp" carrying the error's display text.
LlmError to_provider_error(const LlamaCppError& error);
//! The stream error a failed stream item becomes.
LlmError to_stream_error(const LlamaCppError& error);

}  // namespace vornek::llm::llamacpp
