#pragma once
// UsageEvent: the record of one billable model call, handed to a UsageEmitter: who served it,
// which model, what kind of capability, what it consumed, what it cost, how long it took and to
// which run it belongs. Not the workflow event core::UsageEvent that a run counts into its
// totals: this one goes to the application's usage listener and never onto a run's stream.

#include <cstdint>
#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "llm/modality.hpp"

namespace vornek::llm {

struct UsageEvent {
  std::string provider;  //!< the label the recording wrapper was given
  std::string model;     //!< the model's identifier
  Modality modality = Modality::Llm;
  std::optional<std::string> modality_custom = {};  //!< the name of a Custom modality
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;
  std::uint32_t image_count = 0;
  double audio_seconds = 0;             //!< seconds of audio consumed or produced; 0 for chat
  double video_seconds = 0;             //!< seconds of video; 0 for chat
  std::optional<double> cost_usd = {};  //!< US dollars, when known
  std::uint64_t latency_ms = 0;         //!< duration of the call, whole milliseconds
  common::Uuid run_id;
  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};

}  // namespace vornek::llm
