/*
 * Builds prompt failures through named factories and words them only when message() is called. A
 * factory fills one or two strings whose meaning depends on the kind, and message() reads them
 * back by the same convention, so a factory and its case must change together.
 */
#include "prompts/prompt_error.hpp"

#include <fmt/format.h>

namespace vornek::prompts {

PromptError PromptError::missing_variable(std::string_view template_name,
                                          std::string_view variable) {
  return PromptError(Kind::MissingVariable, std::string(template_name), std::string(variable));
}
PromptError PromptError::not_found(std::string_view name) {
  return PromptError(Kind::NotFound, std::string(name));
}
PromptError PromptError::version_not_found(std::string_view name, std::string_view version) {
  return PromptError(Kind::VersionNotFound, std::string(name), std::string(version));
}
PromptError PromptError::io(std::string detail) {
  return PromptError(Kind::Io, std::move(detail));
}
PromptError PromptError::yaml(std::string detail) {
  return PromptError(Kind::Yaml, std::move(detail));
}
PromptError PromptError::json(std::string detail) {
  return PromptError(Kind::Json, std::move(detail));
}
PromptError PromptError::validation(std::string detail) {
  return PromptError(Kind::Validation, std::move(detail));
}

std::string PromptError::message() const {
  switch (kind_) {
    case Kind::MissingVariable:
      // The arguments are swapped on purpose: the template is stored first but named last, so
      // missing_variable("greet", "user") reads "missing variable 'user' in template 'greet'".
      return fmt::format("missing variable '{}' in template '{}'", second_, first_);
    case Kind::NotFound:
      return fmt::format("prompt '{}' not found", first_);
    case Kind::VersionNotFound:
      return fmt::format("prompt '{}' version '{}' not found", first_, second_);
    case Kind::Io:
      return "IO error: " + first_;
    case Kind::Yaml:
      return "YAML parse error: " + first_;
    case Kind::Json:
      return "JSON parse error: " + first_;
    case Kind::Validation:
      return "validation error: " + first_;
  }
  // Reached only when kind_ holds no listed enumerator; with no default case, compilers that check
  // enum switches can point out a kind without a text.
  return {};
}

}  // namespace vornek::prompts
