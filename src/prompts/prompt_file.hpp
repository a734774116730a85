#pragma once
// PromptFile: the JSON form of a prompt file, one object whose only member "prompts" lists the
// templates in file order. Read from text (from_json) and written pretty-printed
// (to_json_pretty); the field tables are in prompt_file.cpp.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "prompts/prompt_template.hpp"

namespace vornek::prompts {

struct PromptFile {
  std::vector<PromptTemplate> prompts;

  //! Reads a whole file: the object {"prompts": [...]} (or the array [[...]]), each entry an
  //! object of its six keys (unknown ones skipped) or an array of their values in order; an
  //! absent version is "1.0", description none and metadata empty. The variable lists stay
  //! empty. A failure ends with " at line L column C".
  static std::expected<PromptFile, codec::CodecError> from_json(std::string_view text);

  //! The file's text: two spaces per level, each template's six members in order (description
  //! null when none, metadata always, in key order), no variable list, no line feed at the end.
  std::string to_json_pretty() const;

  friend bool operator==(const PromptFile&, const PromptFile&) = default;
};

}  // namespace vornek::prompts
