#pragma once
// PauseReason: why a workflow run paused, as its history (telemetry/workflow_history.hpp) and
// the records of paused runs name it. Its JSON names are the enumerators' own ("Manual",
// "InputRequired"); the table is pause_reason_codec.hpp.

#include <cstdint>

namespace vornek::llm {

enum class PauseReason : std::uint8_t {
  Manual,         //!< the run was asked to pause
  InputRequired,  //!< the run waits for input
};

}  // namespace vornek::llm
