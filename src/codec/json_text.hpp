#pragma once
// JsonText: lays out JSON text compactly (no white space at all) or pretty-printed (each member
// and element on a line of its own, indented by two spaces per open container, ": " after
// names, a non-empty container's closing bracket on a line of its own, "[]" and "{}" for empty
// ones), appending to a string. The caller walks its record and says what comes next; strings
// are escaped as append_quoted does and JSON values written as append_json does (text_writer.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"

namespace vornek::codec {

class JsonText {
 public:
  //! Appends to `out`, which must outlive the writer.
  JsonText(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  //! '[' or '{'.
  void open(char bracket) {
    out_ += bracket;
    first_.push_back(true);
  }
  //! ']' or '}', closing the innermost open container.
  void close(char bracket);
  //! Before each array element.
  void element();
  //! Before each object member: its name.
  void key(std::string_view name);

  void text(std::string_view value);
  //! The text, or null when absent.
  void optional_text(const std::optional<std::string>& value);
  //! A token as it stands ("null", "true", a number's text).
  void raw(std::string_view token) { out_ += token; }
  void unsigned_int(std::uint64_t value) { out_ += std::to_string(value); }
  //! A JSON value, laid out like the rest. Recursive: the caller keeps the nesting bounded (a
  //! writer checks its values with NestingCheck first).
  void json(const JsonValue& value);
  //! A byte string as an array of numbers 0 to 255.
  void bytes(const std::vector<std::uint8_t>& bytes);

 private:
  void newline();

  std::string& out_;
  std::vector<bool> first_;  //!< per open container: nothing written in it yet
  bool pretty_;
};

}  // namespace vornek::codec
