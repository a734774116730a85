#pragma once
// The stream of content that is already whole in memory: its one chunk (also when empty), then
// the end. It is what the default `fetch_stream` answers.

#include <cstdint>
#include <vector>

#include "llm/stores/content_stream.hpp"

namespace vornek::llm {

//! A stream yielding `bytes` as one chunk, without copying them, then the end. Its size hint is
//! exactly one item until the chunk is taken, exactly none after.
ContentStream one_chunk_stream(std::vector<std::uint8_t> bytes);

}  // namespace vornek::llm
