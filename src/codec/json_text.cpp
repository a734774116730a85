/*
 * Writes JSON punctuation from a stack of flags, first_, with one flag per open container. open()
 * pushes a flag, element() reads and clears the innermost to decide on a comma, and close() pops
 * it. Each open() therefore needs its close(), and element() and key() need an open container.
 */
#include "codec/json_text.hpp"

#include <nlohmann/json.hpp>

#include "codec/text_writer.hpp"

namespace vornek::codec {

void JsonText::close(char bracket) {
  const bool empty = first_.back();
  first_.pop_back();
  // The flag is already popped, so the bracket is indented at the outer level.
  if (pretty_ && !empty) newline();
  out_ += bracket;
}

void JsonText::element() {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) newline();
}

void JsonText::key(std::string_view name) {
  element();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
}

void JsonText::text(std::string_view value) {
  append_quoted(out_, value);
}

void JsonText::optional_text(const std::optional<std::string>& value) {
  if (value)
    text(*value);
  else
    raw("null");
}

void JsonText::json(const JsonValue& value) {
  // Only a non-empty container in pretty mode is walked here.
  if (!pretty_ || !value.is_structured() || value.empty()) return append_json(out_, value);
  if (value.is_array()) {
    open('[');
    for (const auto& e : value) {
      element();
      json(e);
    }
    close(']');
  } else {
    open('{');
    for (const auto& [name, member] : value.items()) {
      key(name);
      json(member);
    }
    close('}');
  }
}

void JsonText::bytes(const std::vector<std::uint8_t>& bytes) {
  open('[');
  for (std::uint8_t b : bytes) {
    element();
    unsigned_int(b);
  }
  close(']');
}

void JsonText::newline() {
  out_ += '\n';
  out_.append(2 * first_.size(), ' ');
}

}  // namespace vornek::codec
