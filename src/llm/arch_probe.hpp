#pragma once
// ArchProbe: the one thing read from a model's configuration document ("config.json"), the
// name of its architecture; every other key is skipped.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace vornek::llm {

struct ArchProbe {
  std::optional<std::string> model_type = {};  //!< none when absent or null

  //! Reads the whole document text: one value with only white space around it. Failures carry
  //! the line and column.
  static std::expected<ArchProbe, codec::CodecError> deserialize(std::string_view text);
};

}  // namespace vornek::llm
