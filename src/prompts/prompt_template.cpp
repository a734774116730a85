#include "prompts/prompt_template.hpp"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/fatal.hpp"
#include "llm/content/chat_message.hpp"

namespace vornek::prompts {

namespace {

// ICU, because its \w is the Unicode word set placeholders allow (letters, marks, decimal
// digits, connector punctuation and the two join controls); RE2's \w is ASCII only. Compiled
// once, on first use; each search works on a clone, since a matcher holds its input and
// position and must not be shared between threads.
const URegularExpression& placeholder_pattern() {
  static const URegularExpression* const pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* compiled = uregex_openC(R"(\{\{(\w+)\}\})", 0, nullptr, &status);
    if (U_FAILURE(status)) fatal("the placeholder pattern does not compile");
    return compiled;
  }();
  return *pattern;
}

struct RegexCloseFn {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
struct UTextCloseFn {
  void operator()(UText* text) const { utext_close(text); }
};

llm::ChatRole chat_role_of(TemplateRole role) {
  switch (role) {
    case TemplateRole::System:
      return llm::ChatRole::System;
    case TemplateRole::Assistant:
      return llm::ChatRole::Assistant;
    case TemplateRole::User:
      break;
  }
  return llm::ChatRole::User;
}

// Every occurrence of `from` in `text`, left to right without overlap, becomes `to`; the text
// that `to` brings in is not searched again.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string::npos;
       found = text.find(from, at)) {
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  if (at == 0) return text;
  out.append(text, at);
  return out;
}

}  // namespace

PromptTemplate PromptTemplate::create(std::string name, std::string template_text,
                                      TemplateRole role, std::optional<std::string> version,
                                      std::optional<std::string> description) {
  PromptTemplate made;
  made.name = std::move(name);
  if (version) made.version = std::move(*version);
  made.role = role;
  made.variables = extract_variables(template_text);
  made.template_text = std::move(template_text);
  made.description = std::move(description);
  return made;
}

std::vector<std::string> PromptTemplate::extract_variables(std::string_view text) {
  std::vector<std::string> names;
  if (text.find("{{") == std::string_view::npos) return names;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<URegularExpression, RegexCloseFn> re(
      uregex_clone(&placeholder_pattern(), &status));
  // Over UTF-8 text the match positions are byte offsets into `text`.
  std::unique_ptr<UText, UTextCloseFn> input(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) fatal("the placeholder search cannot start");
  uregex_setUText(re.get(), input.get(), &status);
  while (U_SUCCESS(status) && uregex_findNext(re.get(), &status)) {
    const int64_t start = uregex_start64(re.get(), 1, &status);
    const int64_t end = uregex_end64(re.get(), 1, &status);
    if (U_FAILURE(status)) break;
    names.emplace_back(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  if (U_FAILURE(status)) fatal("the placeholder search failed");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::expected<llm::ChatMessage, PromptError> PromptTemplate::render(
    const PromptValues& values) const {
  std::string text = template_text;
  for (const std::string& variable : variables) {
    const auto value = values.find(variable);
    if (value == values.end())
      return std::unexpected(PromptError::missing_variable(name, variable));
    text = replace_all(text, "{{" + variable + "}}", value->second);
  }
  llm::ChatMessage message;
  message.role = chat_role_of(role);
  message.content = llm::MessageContent(std::move(text));
  return message;
}

}  // namespace vornek::prompts
