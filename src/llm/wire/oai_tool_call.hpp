#pragma once
// The tool call of an OpenAI-style chat message, as the OpenAI family and the OpenAI-compatible
// routes of other vendors send it. Its table is in oai_tool_call_codec.hpp, for the records that
// hold it.

#include <string>

namespace vornek::llm::wire {

struct OaiFunction {
  std::string name;
  std::string arguments;  //!< the arguments as JSON text, not yet parsed
};

//! `type` (always "function") is not read.
struct OaiToolCall {
  std::string id;
  OaiFunction function;
};

}  // namespace vornek::llm::wire
