#pragma once
// The fixed chat templates of the tensor-library engine: ChatML for qwen2, the Llama 2 chat form
// for llama, the Mistral instruction form, and one template for every GGUF model. No template
// engine: the repository's own template is not read.

#include <string>
#include <vector>

#include "llm/model_family.hpp"

namespace vornek::llm {
struct ChatMessage;
}  // namespace vornek::llm

namespace vornek::llm::torch_engine {

//! One chat turn as the engine sees it.
struct EngineMessage {
  std::string role;  //!< "system", "user", "assistant" or "tool"
  std::string text;
  bool operator==(const EngineMessage&) const = default;
};

//! Each message's role and text: a text content as it is, otherwise the texts of its text parts
//! joined by "\n" (other parts dropped).
std::vector<EngineMessage> to_engine_messages(const std::vector<ChatMessage>& messages);

//! The prompt of a safetensors engine of this architecture.
std::string build_chat_prompt(ModelArch arch, const std::vector<EngineMessage>& messages);
//! The prompt of a GGUF engine.
std::string build_gguf_prompt(const std::vector<EngineMessage>& messages);

}  // namespace vornek::llm::torch_engine
