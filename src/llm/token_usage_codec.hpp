#pragma once
// The record-codec tables of the usage and timing records that model calls and media results
// report: TokenUsage and RequestTiming. Every reader of them, the pipeline snapshot's included,
// goes through these tables. It brings in nlohmann/json.hpp.

#include <type_traits>

#include "codec/record.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

// The counts after the third default to 0, so an array of three to seven counts reads.
constexpr auto codec_record(std::type_identity<TokenUsage>) {
  using namespace codec::fields;
  return record("TokenUsage", field("prompt_tokens", &TokenUsage::prompt_tokens),
                field("completion_tokens", &TokenUsage::completion_tokens),
                field("total_tokens", &TokenUsage::total_tokens),
                defaulted("reasoning_tokens", &TokenUsage::reasoning_tokens),
                defaulted("cached_input_tokens", &TokenUsage::cached_input_tokens),
                defaulted("audio_input_tokens", &TokenUsage::audio_input_tokens),
                defaulted("audio_output_tokens", &TokenUsage::audio_output_tokens));
}

constexpr auto codec_record(std::type_identity<RequestTiming>) {
  using namespace codec::fields;
  return record("RequestTiming", optional("queue_ms", &RequestTiming::queue_ms),
                optional("execution_ms", &RequestTiming::execution_ms),
                optional("total_ms", &RequestTiming::total_ms));
}

}  // namespace vornek::llm
