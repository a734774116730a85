#pragma once
// PromptTemplate: a named, versioned template whose rendering gives one chat message of its role,
// and TemplateRole, that role. Prompt files hold lists of them (prompt_file.hpp), the registry
// keeps them by name and version (prompt_registry.hpp).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/content/fwd.hpp"
#include "prompts/prompt_error.hpp"

namespace vornek::prompts {

//! The role of the message a template renders; written "system", "user", "assistant".
enum class TemplateRole : std::uint8_t { System, User, Assistant };

//! The values a render fills in, by variable name.
using PromptValues = std::map<std::string, std::string, std::less<>>;

struct PromptTemplate {
  std::string name;                        //!< what the template is found under
  std::string version = "1.0";             //!< text, not a number
  TemplateRole role = TemplateRole::User;  //!< required in files: no default there
  std::string template_text;               //!< "template" in files; placeholders in {{ }}
  std::optional<std::string> description;
  std::map<std::string, std::string> metadata;  //!< free texts, kept (and written) in key order
  //! The placeholder names of the template. Not part of the file form: readers leave it empty
  //! and the loaders fill it from the template text.
  std::vector<std::string> variables;

  friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;

  //! A template made in code: the version "1.0" unless given, no metadata, the variables taken
  //! from the text at once.
  static PromptTemplate create(std::string name, std::string template_text, TemplateRole role,
                               std::optional<std::string> version = std::nullopt,
                               std::optional<std::string> description = std::nullopt);

  //! The names of the placeholders of `text`: each "{{", one or more Unicode word characters
  //! (letters, marks, decimal digits, connector punctuation, U+200C and U+200D) and "}}", found
  //! left to right without overlap; sorted by byte value, each once. "{{ a }}" and "{{a-b}}" are
  //! no placeholders.
  static std::vector<std::string> extract_variables(std::string_view text);

  //! The message of the template's role whose content is the text with every "{{v}}" of each
  //! variable v replaced by its value, one variable after another in the order of `variables`
  //! (a value may thus bring in the placeholder of a later variable, which is filled in turn).
  //! Fails with MissingVariable for the first variable without a value. Values of other names
  //! are ignored.
  std::expected<llm::ChatMessage, PromptError> render(const PromptValues& values) const;
};

}  // namespace vornek::prompts
