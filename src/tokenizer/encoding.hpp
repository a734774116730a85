#pragma once
// Encoding: the tokens of one text, with what a model run needs beside the ids.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornek::tokenizer {

//! A byte range [begin, end) of the encoded text; special and padding tokens have (0, 0).
struct Offset {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Offset&) const = default;
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::vector<Offset> offsets;  //!< in bytes of the UTF-8 input
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint8_t> attention_mask;  //!< 0 for padding
  std::vector<std::uint8_t>
      special_tokens_mask;  //!< 1 for tokens the post-processor or padding added

  std::size_t size() const noexcept { return ids.size(); }
  //! Appends one token.
  void push(std::uint32_t id, std::string token, Offset offset, std::uint32_t type_id, bool special,
            bool attended = true) {
    ids.push_back(id);
    tokens.push_back(std::move(token));
    offsets.push_back(offset);
    type_ids.push_back(type_id);
    attention_mask.push_back(attended ? 1 : 0);
    special_tokens_mask.push_back(special ? 1 : 0);
  }
};

}  // namespace vornek::tokenizer
