#pragma once
// Utf8Decoder: UTF-8 text from bytes that arrive in pieces (a streamed reply body). A character
// cut between two pieces comes out whole: the incomplete sequence that ends a piece (at most 3
// bytes that could still begin a character) is held back and decoded with the next piece.
// Everything else that is not UTF-8 becomes U+FFFD, as utf8_lossy does. One decoder per
// stream; it is not shared.

#include <string>
#include <string_view>

namespace vornek::common {

//! How many bytes at the end of `bytes` begin a character that the next bytes could complete
//! (0 to 3): a lead byte and continuation bytes that fit it so far, but too few of them.
std::size_t utf8_incomplete_tail(std::string_view bytes) noexcept;

class Utf8Decoder {
 public:
  //! Appends the text of `piece` to `out`, the bytes held from the last piece first; keeps this
  //! piece's incomplete ending for the next call.
  void decode(std::string_view piece, std::string& out);
  //! Bytes held back and not yet decoded (at most 3). A body that ends with some ends inside a
  //! character: what to do with them is the caller's business.
  std::string_view held() const noexcept { return std::string_view(held_, held_size_); }

 private:
  char held_[3] = {};
  std::size_t held_size_ = 0;
};

}  // namespace vornek::common
