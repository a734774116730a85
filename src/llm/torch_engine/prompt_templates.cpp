/*
 * Turns chat messages into the one prompt string an engine is fed. Messages are first reduced to
 * role and text pairs; the pairs are then written in order into a fixed form chosen by
 * architecture, or into the single GGUF form. Message text is copied in as it is, so marker
 * strings inside it are not escaped. The functions keep no state, and the whole conversation is
 * rendered anew on each call.
 */
#include "llm/torch_engine/prompt_templates.hpp"

#include <optional>

#include "llm/content/chat_message.hpp"

namespace vornek::llm::torch_engine {

namespace {

const char* role_text(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    case ChatRole::Tool:
      return "tool";
  }
  // Reached only by a value outside the enumerators. Without a default label, the compiler can
  // warn when a new role is not handled above.
  return "user";
}

std::string content_text(const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content)) return *text;
  const auto* parts = std::get_if<MessageContent::Parts>(&content);
  if (parts == nullptr) return {};
  std::string joined;
  // A flag rather than a test for an empty result, so that an empty first text still gets its
  // separator: the parts "" and "a" give "\na".
  bool first = true;
  for (const ContentPart& part : *parts) {
    const auto* text = std::get_if<ContentPart::Text>(&part);
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    joined += text->text;
    first = false;
  }
  return joined;
}

std::string chatml(const std::vector<EngineMessage>& messages) {
  std::string prompt;
  for (const EngineMessage& m : messages) {
    // Roles outside these three, "tool" among them, are written as user turns.
    const bool known = m.role == "system" || m.role == "user" || m.role == "assistant";
    prompt +=
        "<|im_start|>" + (known ? m.role : std::string("user")) + "\n" + m.text + "<|im_end|>\n";
  }
  // The assistant turn is left open, so that the model continues with the reply itself.
  return prompt + "<|im_start|>assistant\n";
}

// Llama 2 and Mistral differ in the system block and in how later turns open and close.
struct InstructForm {
  bool llama = true;
};

// System text is held back until the first user turn, because it is written inside that turn's
// [INST] block; of several, the last one before that turn wins. For system "S" and user "U", Llama
// gives "<s>[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST] " and Mistral "<s>[INST] S\n\nU [/INST] ".
std::string instruct(const std::vector<EngineMessage>& messages, InstructForm form) {
  std::optional<std::string> system;
  bool first_user = true;
  std::string prompt;
  for (const EngineMessage& m : messages) {
    if (m.role == "system") {
      // Only a system text given before the first user turn is ever written.
      system = m.text;
    } else if (m.role == "user" && first_user) {
      prompt += "<s>[INST] ";
      if (system)
        prompt += form.llama ? "<<SYS>>\n" + *system + "\n<</SYS>>\n\n" : *system + "\n\n";
      prompt += m.text + " [/INST] ";
      first_user = false;
    } else if (m.role == "user") {
      // Llama opens every user turn with "<s>", Mistral only the first.
      prompt += (form.llama ? "<s>[INST] " : "[INST] ") + m.text + " [/INST] ";
    } else if (m.role == "assistant") {
      prompt += m.text + (form.llama ? " </s>" : "</s> ");
    } else {
      prompt += m.text + " ";
    }
  }
  return prompt;
}

}  // namespace

std::vector<EngineMessage> to_engine_messages(const std::vector<ChatMessage>& messages) {
  std::vector<EngineMessage> converted;
  converted.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    converted.push_back({role_text(message.role), content_text(message.content)});
  }
  return converted;
}

std::string build_chat_prompt(ModelArch arch, const std::vector<EngineMessage>& messages) {
  switch (arch) {
    case ModelArch::Qwen2:
      return chatml(messages);
    case ModelArch::Llama:
      return instruct(messages, {.llama = true});
    case ModelArch::Mistral:
      return instruct(messages, {.llama = false});
  }
  return chatml(messages);
}

std::string build_gguf_prompt(const std::vector<EngineMessage>& messages) {
  std::string prompt;
  for (const EngineMessage& m : messages) {
    if (m.role == "system") {
      prompt += "<|system|>\n";
    } else if (m.role == "assistant") {
      prompt += "<|assistant|>\n";
    } else {
      prompt += "<|user|>\n";
    }
    prompt += m.text + "\n<|end|>\n";
  }
  return prompt + "<|assistant|>\n";
}

}  // namespace vornek::llm::torch_engine
