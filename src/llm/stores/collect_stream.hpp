#pragma once
// Collecting a streamed content body into memory, for stores that hold or send content whole.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "llm/stores/content_body.hpp"

namespace vornek::llm {

//! The stream's chunks appended in arrival order. Room for the announced total size is
//! reserved up front, up to kContentStreamReserveLimit: the announcement is a hint that can be
//! wrong or hostile. The first error item ends the collection and is answered unchanged.
runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> collect_stream(
    StreamBody body);

//! As above, but a stream longer than `limit` bytes fails, once the chunk that crosses the limit
//! arrives, with LlmError::Request "{owner}: stream body larger than {limit} bytes": a stream
//! that never ends must not take the process's memory.
runtime::Awaitable<std::expected<std::vector<std::uint8_t>, LlmError>> collect_stream(
    StreamBody body, std::uint64_t limit, std::string_view owner);

}  // namespace vornek::llm
