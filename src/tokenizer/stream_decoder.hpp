#pragma once
// StreamDecoder: the text of a stream of generated ids, handed out piece by piece.
//
// Decoding one token at a time goes wrong for the files most models ship: a byte-level or
// byte-fallback token may hold only part of a character (alone it decodes to U+FFFD), and
// SentencePiece decoders drop the leading space of a text's first token, so lone tokens glue
// words together. Instead every step decodes all ids so far and hands out what is new; while the
// text ends in U+FFFD (a character still incomplete) or no longer begins with what was handed
// out, it holds back until a later step or `flush`. The pieces joined equal the decoding of all
// ids, unless a later byte token spoils a character already handed out.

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
  std::vector<std::uint32_t> ids_;
  std::string sent_;  //!< all text handed out so far
};

}  // namespace vornek::tokenizer
