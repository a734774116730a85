#pragma once
// The record-codec table of the embedding response, for readers of an embedding answer given
// as JSON in the system's own field names. It brings in nlohmann/json.hpp.
//
// Every field is part of the array form; `metadata` must be present (null accepted) while the
// usage, cost and timing may be null or absent.

#include <type_traits>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/embedding_response.hpp"
#include "llm/token_usage_codec.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<EmbeddingResponse>) {
  using namespace codec::fields;
  using R = EmbeddingResponse;
  return record("EmbeddingResponse", field("embeddings", &R::embeddings), field("model", &R::model),
                optional("usage", &R::usage), optional("cost", &R::cost),
                optional("timing", &R::timing), field("metadata", &R::metadata));
}

}  // namespace vornek::llm
