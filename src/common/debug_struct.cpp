/*
 * Lays out a name and its already formatted field values as one line or as an indented block. Both
 * layouts reduce to the bare name when there are no fields and nothing is marked as left out.
 */
#include "common/debug_struct.hpp"

namespace vornek::common {

namespace {

// A nested value laid out over several lines keeps its shape one level further in.
void append_indented(std::string& out, std::string_view text) {
  // Indents only after a line feed, since the caller has already placed the first line: a nested
  // closing brace lands four spaces in, under its field's name.
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
}

}  // namespace

std::string DebugStruct::render(DebugLayout layout, bool non_exhaustive) const {
  std::string out = name_;
  if (layout == DebugLayout::OneLine) {
    if (fields_.empty() && !non_exhaustive) return out;
    out += " { ";
    bool first = true;
    for (const auto& [name, value] : fields_) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      out += value;
    }
    // With no field written, first is still true and the result is "Name { .. }", without a stray
    // comma.
    if (non_exhaustive) out += first ? ".." : ", ..";
    out += " }";
    return out;
  }
  if (fields_.empty() && !non_exhaustive) return out;
  out += " {\n";
  for (const auto& [name, value] : fields_) {
    out += "    ";
    out += name;
    out += ": ";
    append_indented(out, value);
    out += ",\n";
  }
  if (non_exhaustive) out += "    ..\n";
  out += "}";
  return out;
}

}  // namespace vornek::common
