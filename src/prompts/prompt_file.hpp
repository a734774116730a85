#pragma once
// PromptFile: a prompt file, one object (a YAML mapping) whose only member "prompts" lists the
// templates in file order. The JSON form is read from text (from_json) and written
// pretty-printed (to_json_pretty) by the field tables in prompt_file.cpp; the YAML form
// (from_yaml, to_yaml) is in prompt_file_yaml.cpp, the one user of yaml-cpp.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "prompts/prompt_template.hpp"
#include "prompts/yaml_error.hpp"

namespace vornek::prompts {

//! A failure of PromptFile::read_file or write_file: the text alone, no kind prefix.
struct PromptFileError {
  enum class Kind : std::uint8_t {
    UnsupportedExtension,  //!< "unsupported prompt file extension: '{extension}'"
    Io,                    //!< the system's text
    Format,                //!< the YAML or JSON reader's (or the YAML writer's) text
  };
  Kind kind;
  std::string message;
};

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

  //! Reads the one YAML document of `text`, which is well-formed UTF-8 (read_file checks it;
  //! ill-formed bytes would be written back as U+FFFD): a mapping with the key "prompts" (other
  //! keys skipped, never expanded), a sequence of entry mappings; each entry's keys as in JSON, a
  //! role being a name or a local tag on an empty node (!user). Aliases read as their anchored
  //! nodes, but the text read through them is bounded (16 times the text's size, plus 1 MiB:
  //! beyond, "repetition limit exceeded"), and nesting deeper than 128 levels fails with "recursion
  //! limit exceeded" while parsing. No document: "EOF while parsing a value"; two or more:
  //! "deserializing from YAML containing more than one document is not supported"; a NUL
  //! character, which YAML does not allow: "NUL characters are not allowed"; a quoted text that
  //! the end cuts off, even after a line break: "illegal EOF in scalar". The variable lists stay
  //! empty.
  static std::expected<PromptFile, YamlError> from_yaml(std::string_view text);

  //! The file as one YAML document that reads back to the same templates (variable lists
  //! aside): strings another reader would take for a null, a boolean (YAML 1.1 words included)
  //! or a number are quoted, strings with a line break are literal blocks, strings with a
  //! character that a reader would change or take for a line break (a carriage return, U+2028)
  //! or with a noncharacter are double-quoted, description none is null. Fails only when the
  //! emitter does.
  std::expected<std::string, YamlError> to_yaml() const;

  //! Reads the whole file (first: a missing file fails with Io whatever its name), then picks
  //! the reader by the path's extension with its ASCII letters lower-cased ("yaml", "yml",
  //! "json"; anything else, an empty extension or none is UnsupportedExtension); the variables
  //! are taken from the texts.
  static std::expected<PromptFile, PromptFileError> read_file(const std::string& path);

  //! Writes the file in the format its extension chooses, as read_file chooses it; nothing is
  //! written for an unsupported extension.
  std::expected<void, PromptFileError> write_file(const std::string& path) const;

  //! Recomputes the variable list of every template from its text; loaders call it after a read.
  void refresh_variables();

  friend bool operator==(const PromptFile&, const PromptFile&) = default;
};

}  // namespace vornek::prompts
