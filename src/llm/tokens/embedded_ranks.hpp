// The published rank files, embedded into the binary at build time (see embedded_ranks.cpp.in).
#pragma once

#include <string_view>

#include "llm/tokens/bpe_encoding.hpp"

namespace vornek::llm::tokens {

//! The rank file of an encoding, as published ("base64 rank" lines). p50k_edit shares p50k_base's.
std::string_view embedded_rank_file(EncodingName name);

}  // namespace vornek::llm::tokens
