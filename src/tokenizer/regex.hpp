#pragma once
// Regex: a tokenizer.json pattern (Split and Replace components), run by Oniguruma, whose
// dialect the files' patterns are written in (look-around, \p{L} and the like).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::tokenizer {

class Regex {
 public:
  //! The compiled pattern, or Oniguruma's text for why it does not compile.
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  //! A pattern that matches `literal` and nothing else.
  static Regex literal(std::string_view literal);

  //! The byte ranges of the matches in `text` (well-formed UTF-8), left to right, none
  //! overlapping. Empty matches are reported too; the search then goes on one character later.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vornek::tokenizer
