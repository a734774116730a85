#pragma once
// What the span of a finished one-shot completion records: the whole milliseconds since the
// call started, the three token counts when the reply had usage, and its finish reason.

#include <chrono>

#include "llm/elapsed_ms.hpp"
#include "llm/model_response.hpp"
#include "telemetry/span.hpp"

namespace vornek::llm {

inline void record_completion(telemetry::Span& span, std::chrono::steady_clock::time_point start,
                              const ModelResponse& response) {
  span.record("duration_ms", whole_milliseconds_since(start));
  if (response.usage) {
    span.record({{"prompt_tokens", response.usage->prompt_tokens},
                 {"completion_tokens", response.usage->completion_tokens},
                 {"total_tokens", response.usage->total_tokens}});
  }
  if (response.finish_reason) span.record("finish_reason", *response.finish_reason);
}

}  // namespace vornek::llm
