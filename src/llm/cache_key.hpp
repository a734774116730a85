#pragma once
// The response cache's identity of a request: a 64-bit key and a digest of the whole request.
//
// The key is SipHash-1-3 (zero key) over the fields that decide an answer, fed in a fixed order;
// it is what the cache's map is keyed by and what its "cache hit" event logs. It leaves out
// tool_choice, image_config and audio_config, and an absent optional field adds no bytes, so two
// different requests can share a key (temperature 0.5 and top_p 0.5 feed the same bytes). The
// digest, SHA-256 over every field with a presence byte before each optional one, tells those
// requests apart: the cache answers only a request whose digest equals the stored one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace vornek::llm {

struct ModelRequest;

struct RequestCacheKey {
  std::uint64_t key = 0;          //!< the map key
  common::Sha256Digest digest{};  //!< of every field of the request
  bool operator==(const RequestCacheKey&) const = default;
};

//! The bytes the key is computed from, in order: the model name (the request's override, else
//! `default_model`) as text; the messages' compact JSON array as text; temperature, max_tokens
//! and top_p when set, 4 bytes little-endian each (a float's bit pattern); the tools' JSON
//! array as text when there are tools; response_format's JSON text when set; modalities when
//! set, as an 8-byte little-endian count and then each entry as text. A text is its UTF-8 bytes
//! and one byte 0xFF. None when the messages have no JSON text (a file path that is not UTF-8).
std::optional<std::string> cache_key_input(const ModelRequest& request,
                                           std::string_view default_model);

//! The key and digest of `request` sent to a model whose own id is `default_model`; none when
//! the messages have no JSON text, so that such a request is never answered from a cache.
std::optional<RequestCacheKey> request_cache_key(const ModelRequest& request,
                                                 std::string_view default_model);

}  // namespace vornek::llm
