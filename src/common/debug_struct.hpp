#pragma once
// The debug text of a struct-like value in its two layouts, for types whose debug text lists some
// of their fields: the one-line form "Name { a: 1, b: \"x\" }" and the multi-line form with one
// field per line, indented by four spaces, each line ending in a comma. A struct that leaves
// fields out ends with ".." ("Name { a: 1, .. }"; on a line of its own in the multi-line form).
//
// Field values are given as finished texts (a quoted string from debug_quote, a number, a nested
// form): the builder only lays them out. A nested value's own line breaks are indented with it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::common {

enum class DebugLayout : std::uint8_t {
  OneLine,    //!< "Name { a: 1, b: 2 }"
  MultiLine,  //!< "Name {\n    a: 1,\n    b: 2,\n}"
};

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : name_(name) {}

  DebugStruct& field(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
    return *this;
  }

  //! The text with every field given.
  std::string finish(DebugLayout layout) const { return render(layout, false); }
  //! The text with ".." after the fields given, marking fields left out.
  std::string finish_non_exhaustive(DebugLayout layout) const { return render(layout, true); }

 private:
  std::string render(DebugLayout layout, bool non_exhaustive) const;

  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace vornek::common
