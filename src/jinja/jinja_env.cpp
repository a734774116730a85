// The environment over llama.cpp's Jinja engine. The engine reports every failure by throwing
// (lexer, parser and runtime alike); each call here catches at the boundary and answers the
// engine's text as a value.

#include "jinja/jinja_env.hpp"

#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <jinja/runtime.h>
#include <jinja/value.h>

#include <exception>
#include <mutex>

namespace vornek::jinja {

// Keeps the parsed program beside the text it came from, because every render builds its context
// from that text. Owners hold it through a shared pointer to const, so a template obtained from
// get_template stays usable after its name is replaced or the environment is gone.
class CompiledTemplate {
 public:
  CompiledTemplate(std::string source, ::jinja::program program)
      : source_(std::move(source)), program_(std::move(program)) {}

  std::expected<std::string, TemplateError> render(::jinja::value_array messages,
                                                   bool add_generation_prompt) const {
    // Held until the output has been gathered into a string. Each template has its own mutex, so
    // only renders of the same template wait for one another.
    std::lock_guard lock(mutex_);
    try {
      ::jinja::context ctx(source_);
      ctx.set_val("messages", messages);
      ctx.set_val("add_generation_prompt",
                  ::jinja::mk_val<::jinja::value_bool>(add_generation_prompt));
      ::jinja::runtime runtime(ctx);
      const ::jinja::value results = runtime.execute(program_);
      return ::jinja::runtime::gather_string_parts(results)->as_string().str();
    } catch (const std::exception& e) {
      return std::unexpected(TemplateError{e.what()});
    }
  }

 private:
  std::string source_;
  //! The engine runs its nodes through non-const calls; the lock keeps one render at a time.
  mutable ::jinja::program program_;
  mutable std::mutex mutex_;
};

Environment::Environment() = default;
Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

std::expected<void, TemplateError> Environment::add_template(std::string name,
                                                             std::string_view source) {
  try {
    // `source` is only a view, so the text is copied here; the copy is tokenized first and then
    // moved into the template.
    std::string text(source);
    ::jinja::lexer lexer;
    ::jinja::program program = ::jinja::parse_from_tokens(lexer.tokenize(text));
    // Reached only once parsing has succeeded, so a source that throws leaves an earlier template
    // of that name in place.
    templates_.insert_or_assign(std::move(name), std::make_shared<const CompiledTemplate>(
                                                     std::move(text), std::move(program)));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(TemplateError{e.what()});
  }
}

std::expected<std::shared_ptr<const CompiledTemplate>, TemplateError> Environment::get_template(
    std::string_view name) const {
  // The map's transparent std::less<> lets the view be looked up without building a string for the
  // key.
  const auto found = templates_.find(name);
  if (found == templates_.end()) {
    return std::unexpected(TemplateError{"template '" + std::string(name) + "' not found"});
  }
  return found->second;
}

std::expected<std::string, TemplateError> render_chat(const CompiledTemplate& tmpl,
                                                      std::span<const ChatTurn> turns,
                                                      bool add_generation_prompt) {
  // Covers the building of the values below; render turns its own failures into a TemplateError.
  try {
    auto messages = ::jinja::mk_val<::jinja::value_array>();
    // Turn order becomes list order, and no turns give an empty list rather than a missing
    // variable.
    for (const ChatTurn& turn : turns) {
      auto message = ::jinja::mk_val<::jinja::value_object>();
      message->insert("role", ::jinja::mk_val<::jinja::value_string>(turn.role));
      message->insert("content", ::jinja::mk_val<::jinja::value_string>(turn.content));
      messages->push_back(std::move(message));
    }
    return tmpl.render(std::move(messages), add_generation_prompt);
  } catch (const std::exception& e) {
    return std::unexpected(TemplateError{e.what()});
  }
}

}  // namespace vornek::jinja
