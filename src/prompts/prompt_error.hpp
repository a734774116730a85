#pragma once
// PromptError: the one failure of prompt templates, the registry and prompt files. One fixed
// message per kind (prompt_error.cpp); the values a message names are kept as given.

#include <cstdint>
#include <string>
#include <string_view>

namespace vornek::prompts {

class PromptError {
 public:
  enum class Kind : std::uint8_t {
    MissingVariable,  //!< a render without a value for one of the variables
    NotFound,         //!< no template under the name
    VersionNotFound,  //!< reserved: no operation returns it yet
    Io,               //!< reading a file or listing a directory failed
    Yaml,             //!< a YAML prompt file could not be read or written
    Json,             //!< a JSON prompt file could not be read
    Validation,       //!< e.g. a file name without a prompt-file extension
  };

  //! "missing variable '{variable}' in template '{template_name}'"
  static PromptError missing_variable(std::string_view template_name, std::string_view variable);
  //! "prompt '{name}' not found"
  static PromptError not_found(std::string_view name);
  //! "prompt '{name}' version '{version}' not found"
  static PromptError version_not_found(std::string_view name, std::string_view version);
  //! "IO error: {detail}", the detail being the system's text, e.g. "No such file or directory
  //! (os error 2)".
  static PromptError io(std::string detail);
  //! "YAML parse error: {detail}", the detail being the YAML reader's (or writer's) message.
  static PromptError yaml(std::string detail);
  //! "JSON parse error: {detail}", the detail being the JSON reader's message.
  static PromptError json(std::string detail);
  //! "validation error: {detail}"
  static PromptError validation(std::string detail);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  PromptError(Kind kind, std::string first, std::string second = {})
      : first_(std::move(first)), second_(std::move(second)), kind_(kind) {}
  std::string first_;   //!< the template or prompt name, or the whole detail
  std::string second_;  //!< the variable or the version
  Kind kind_;
};

}  // namespace vornek::prompts
