#pragma once
// Citation: a source that a completion cites, with the span of the answer it supports.
// JSON form: completion_codec.hpp.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/usize.hpp"
#include "events/owned_json.hpp"

namespace vornek::llm {

struct Citation {
  std::string url;
  std::optional<std::string> title = {};
  std::optional<std::string> snippet = {};
  std::optional<codec::Usize> start = {};  //!< where the cited span starts in the answer
  std::optional<codec::Usize> end = {};
  std::optional<std::string> document_id = {};
  events::OwnedJson metadata = {};  //!< null when not given
  friend bool operator==(const Citation&, const Citation&) = default;

  //! Reads an array of citations, in order; the first bad element fails the list.
  static std::expected<std::vector<Citation>, codec::CodecError> deserialize(
      codec::JsonValue value);
};

}  // namespace vornek::llm
