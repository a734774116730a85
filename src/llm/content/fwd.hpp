#pragma once
// Forward declarations of the content records.

#include <cstdint>

namespace vornek::llm {

enum class ContentKind : std::uint8_t;
enum class ProviderId : std::uint8_t;
enum class ChatRole : std::uint8_t;
struct ContentHandle;
struct ImageSource;
struct ImageContent;
struct FileContent;
struct AudioContent;
struct VideoContent;
struct ContentPart;
struct MessageContent;
struct LlmPayload;
struct ToolCall;
struct ToolDefinition;
struct ToolOutput;
struct ChatMessage;

}  // namespace vornek::llm
