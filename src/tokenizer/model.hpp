#pragma once
// Model: what turns one pre-tokenized piece into tokens (BPE, WordPiece, Unigram), and the
// vocabulary they look tokens up in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.hpp"
#include "tokenizer/error.hpp"

namespace vornek::tokenizer {

//! One token of a piece: its id, its text and the piece's bytes [begin, end) it covers.
struct Token {
  std::uint32_t id = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::string value;
};


//! Token texts and ids, both ways; ids need not be dense.
class Vocab {
 public:
  void add(std::string token, std::uint32_t id);
  std::optional<std::uint32_t> id_of(std::string_view token) const {
    const auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  //! The token of `id`, or null.
  const std::string* token_of(std::uint32_t id) const {
    const auto it = tokens_.find(id);
    return it == tokens_.end() ? nullptr : &it->second;
  }
  std::size_t size() const noexcept { return ids_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t, common::StringHash, std::equal_to<>> ids_;
  std::unordered_map<std::uint32_t, std::string> tokens_;
};

class Model {
 public:
  virtual ~Model() = default;
  //! Appends the tokens of `piece` (non-empty, well-formed UTF-8) to `out`.
  virtual std::expected<void, TokenizerError> tokenize(std::string_view piece,
                                                       std::vector<Token>& out) const = 0;
  virtual const Vocab& vocab() const = 0;
};

}  // namespace vornek::tokenizer
