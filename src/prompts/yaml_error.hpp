#pragma once
// YamlError: a failure of the YAML form of prompt files: the problem in words and, when the
// parser knew it, where in the text it was found.

#include <cstddef>
#include <optional>
#include <string>

namespace vornek::prompts {

struct YamlError {
  //! Where a failure was found: line and column both counted from 1.
  struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const Position&) const = default;
  };

  std::string text;                  //!< the problem, e.g. "missing field `role`"
  std::optional<Position> position;  //!< absent for failures of the whole stream

  //! The text, then " at line L column C" when the position is known.
  std::string message() const;
};

}  // namespace vornek::prompts
