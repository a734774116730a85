#pragma once
// StreamDecoder: the text of a stream of generated ids, handed out piece by piece.
//
// Decoding one token at a time goes wrong for the files most models ship: a byte-level or
// byte-fallback token may hold only part of a character (alone it decodes to U+FFFD), and
// SentencePiece decoders drop the leading space of a text's first token, so lone tokens glue
// words together. Instead every step decodes a window of ids: the ids of the piece handed out last
// (as context, so that a token reads as it does after others: with its space, inside its run of
// bytes) and the ids since, and hands out what follows the context's own text. While that text
// ends in U+FFFD (a character still incomplete) or no longer begins with the context's text, it
// holds back until a later step or `flush`. Each step costs the window, not the stream so far:
// the window holds the last piece's ids (and the pieces before it while the last one's ids are
// all left out of decoding, as skipped special tokens are) and those held back since. The pieces
// joined equal the decoding of all ids, unless a later byte token spoils a character already
// handed out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.hpp"

namespace vornek::tokenizer {

class StreamDecoder {
 public:
  StreamDecoder(Tokenizer tokenizer, bool skip_special_tokens)
      : tokenizer_(std::move(tokenizer)), skip_special_tokens_(skip_special_tokens) {}

  //! The text that `id` adds; empty while it is held back.
  std::string step(std::uint32_t id);
  //! What is still held back, at the end of the stream.
  std::string flush();

 private:
  Tokenizer tokenizer_;
  bool skip_special_tokens_;
  //! The ids of the piece handed out last, then the ids held back since.
  std::vector<std::uint32_t> window_;
  std::size_t settled_ids_ = 0;  //!< how many ids at the front of the window were handed out
  std::string settled_text_;     //!< their decoding alone
};

}  // namespace vornek::tokenizer
