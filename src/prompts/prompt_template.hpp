#pragma once
// PromptTemplate: a named, versioned template whose rendering gives one chat message of its role,
// and TemplateRole, that role. Prompt files hold lists of them (prompt_file.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornek::prompts {

//! The role of the message a template renders; written "system", "user", "assistant".
enum class TemplateRole : std::uint8_t { System, User, Assistant };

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
};

}  // namespace vornek::prompts
