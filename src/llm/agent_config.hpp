#pragma once
// AgentConfig: the settings of one agent run. Absent options give every default.

#include <cstdint>
#include <optional>
#include <string>

namespace vornek::llm {

struct AgentConfig {
  std::uint32_t max_iterations = 10;  //!< iterations that may run tools before the closing call
  std::optional<std::string> system_prompt = {};  //!< inserted as the first message
  std::optional<float> temperature = {};          //!< copied into every request
  std::optional<std::uint32_t> max_tokens = {};   //!< copied into every request
  std::int64_t tool_concurrency = 0;  //!< at most this many tools at once; 0 or less: no limit
  bool add_finish_tool = false;       //!< offer the "finish" answer tool
  bool no_finish_tool = false;        //!< do not offer the workflow exit tool
  std::optional<std::string> finish_tool_name = {};  //!< the exit tool's name; "finish_workflow"
};

}  // namespace vornek::llm
