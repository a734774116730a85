#pragma once
// The Jinja template engine (llama.cpp's common/jinja, built by scripts/llama_cpp_jinja): an
// environment of templates compiled under names, rendered for chat conversations. This header
// is the only way in; no type of the engine appears in it.

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vornek::jinja {

//! Why a template did not compile, was not found or did not render: the engine's description
//! (for its own failures, with the place in the template source it points at).
struct TemplateError {
  std::string message;
};

//! One turn of a conversation as a template sees it: `role` and `content`.
struct ChatTurn {
  std::string role;
  std::string content;
};

//! A compiled template. Immutable to its users; rendering is serialised inside, since the
//! engine's nodes are not documented as safe to run from two threads at once.
class CompiledTemplate;

class Environment {
 public:
  Environment();
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  //! Compiles `source` under `name` (replacing a template of that name). No functions or
  //! globals are added beyond the engine's own.
  std::expected<void, TemplateError> add_template(std::string name, std::string_view source);
  //! The template of that name; "template '{name}' not found" when there is none.
  std::expected<std::shared_ptr<const CompiledTemplate>, TemplateError> get_template(
      std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<const CompiledTemplate>, std::less<>> templates_;
};

//! Renders `tmpl` with exactly two variables: `messages`, the list of `turns` as objects with
//! the string attributes `role` and `content`, and the boolean `add_generation_prompt`.
std::expected<std::string, TemplateError> render_chat(const CompiledTemplate& tmpl,
                                                      std::span<const ChatTurn> turns,
                                                      bool add_generation_prompt);

}  // namespace vornek::jinja
