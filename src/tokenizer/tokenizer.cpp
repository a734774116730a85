/*
 * Turns text into token ids and ids back into text with the parts of one shared, constant Impl.
 * Encoding checks the UTF-8, cuts out added tokens, sends the stretches between them through
 * normalizer, pre-tokenizer and model, then truncates and post-processes. Padding is a separate
 * last step, because a batch's common length is known only once its texts are encoded. Batch
 * threads share the Impl but nothing they write: a text has its own EncodeRun and its own result
 * slot. Decoding looks up each id's text, drops what is unknown or skipped, and joins the rest,
 * through the decoder if there is one.
 */
#include "tokenizer/tokenizer.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "common/blocking_file.hpp"
#include "common/utf8.hpp"
#include "common/work_sharing.hpp"
#include "tokenizer/tokenizer_impl.hpp"

namespace vornek::tokenizer {

namespace {

// One text's way through the parts: added tokens found, the rest normalised, split and
// tokenized, each token's offsets taken back to the input.
class EncodeRun {
 public:
  // Keeps a reference, so the Impl must outlive the run. A run serves one text: encoding_ collects
  // its tokens and is moved out at the end.
  explicit EncodeRun(const Tokenizer::Impl& impl) : impl_(impl) {}

  std::expected<Encoding, TokenizerError> run(std::string_view text) {
    const AddedVocabulary& added = impl_.added;
    std::size_t done = 0;
    // This pass sees the raw input, so what it matches never reaches the normalizer. `done` is the
    // end of the last match; the loop relies on matches that come in text order and do not
    // overlap.
    for (const auto& match : added.find(text, false)) {
      if (done < match.from) {
        // `done` goes along as the stretch's place in the input, so that its offsets count from
        // the start of the whole text and not of the stretch.
        if (auto r = encode_text(NormalizedText(text.substr(done, match.from - done), done)); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      push_added(match.id, std::string(text.substr(match.from, match.to - match.from)),
                 {static_cast<std::uint32_t>(match.from), static_cast<std::uint32_t>(match.to)});
      done = match.to;
    }
    if (done < text.size()) {
      if (auto r = encode_text(NormalizedText(text.substr(done), done)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return std::move(encoding_);
  }

 private:
  // An added token's text is what it matched, with the white space it took.
  void push_added(std::uint32_t id, std::string matched, Span span) {
    encoding_.push(id, std::move(matched), {span.begin, span.end}, 0, false);
  }

  std::expected<void, TokenizerError> encode_text(NormalizedText text) {
    if (impl_.normalizer) impl_.normalizer->normalize(text);
    // The second search runs on normalised text, where a match may differ from the input's bytes.
    // Without tokens for this pass the text moves on whole, with no slicing.
    if (!impl_.added.has_pass(true)) return tokenize(std::move(text));
    std::size_t done = 0;
    for (const auto& match : impl_.added.find(text.text(), true)) {
      if (done < match.from) {
        if (auto r = tokenize(text.slice(done, match.from)); !r) return r;
      }
      // Match positions count bytes of the normalised text here, so the span is mapped back to the
      // input; in run() they are input positions already.
      push_added(match.id, text.text().substr(match.from, match.to - match.from),
                 text.original_span(match.from, match.to));
      done = match.to;
    }
    if (done < text.size()) return tokenize(text.slice(done, text.size()));
    return {};
  }

  std::expected<void, TokenizerError> tokenize(NormalizedText text) {
    if (text.empty()) return {};
    // pieces_ and tokens_ are scratch space reused from stretch to stretch, so they are emptied
    // before use; tokens left over would be pushed a second time.
    pieces_.clear();
    pieces_.push_back(std::move(text));
    if (impl_.pre_tokenizer) impl_.pre_tokenizer->pre_tokenize(pieces_);
    for (const NormalizedText& piece : pieces_) {
      if (piece.empty()) continue;
      tokens_.clear();
      if (auto r = impl_.model->tokenize(piece.text(), tokens_); !r) return r;
      for (Token& token : tokens_) {
        // A token with an empty range, or one that ends beyond its piece, gets a zero-width offset
        // at the piece's start; original_span is asked only about ranges inside the piece.
        Offset offset{piece.original_begin(), piece.original_begin()};
        if (token.begin < token.end && token.end <= piece.size()) {
          const Span span = piece.original_span(token.begin, token.end);
          offset = {span.begin, span.end};
        }
        encoding_.push(token.id, std::move(token.value), offset, 0, false);
      }
    }
    return {};
  }

  const Tokenizer::Impl& impl_;
  Encoding encoding_;
  Pieces pieces_;
  std::vector<Token> tokens_;
};

void truncate(Encoding& e, std::size_t max_length, Side side) {
  if (e.size() <= max_length) return;
  // Right keeps the first max_length entries, Left the last: with 10 tokens and a limit of 6, Left
  // erases the first 4.
  const auto cut = [&](auto& v) {
    if (side == Side::Right) {
      v.resize(max_length);
    } else {
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max_length));
    }
  };
  // The six vectors are parallel, one entry per token, so each takes the same cut. A vector added
  // to Encoding has to be cut here and filled in pad() too.
  cut(e.ids), cut(e.tokens), cut(e.offsets), cut(e.type_ids), cut(e.attention_mask),
      cut(e.special_tokens_mask);
}

void pad(Encoding& e, std::size_t length, const Padding& p) {
  // Rounds up to the next multiple: length 10 with a multiple of 8 has remainder 2 and grows by 6
  // to 16. A multiple of 0 is ignored, which also avoids a division by zero.
  if (p.multiple_of && *p.multiple_of > 0 && length % *p.multiple_of != 0) {
    length += *p.multiple_of - length % *p.multiple_of;
  }
  if (e.size() >= length) return;
  // Counted once, before the first fill changes the encoding's size. An encoding longer than the
  // target has returned already, so the subtraction cannot wrap.
  const std::size_t n = length - e.size();
  const auto fill = [&](auto& v, const auto& value) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    v.insert(p.side == Side::Right ? v.end() : v.begin(), n, T(value));
  };
  fill(e.ids, p.pad_id);
  fill(e.tokens, p.pad_token);
  fill(e.offsets, Offset{});
  fill(e.type_ids, p.pad_type_id);
  // Pad entries get attention 0 and are marked as special tokens.
  fill(e.attention_mask, std::uint8_t{0});
  fill(e.special_tokens_mask, std::uint8_t{1});
}

std::expected<Encoding, TokenizerError> encode_unpadded(const Tokenizer::Impl& impl,
                                                        const std::optional<Truncation>& truncation,
                                                        std::string_view text,
                                                        bool add_special_tokens) {
  if (!common::utf8_valid(text)) {
    return std::unexpected(TokenizerError::encode("the text is not well-formed UTF-8"));
  }
  auto encoding = EncodeRun(impl).run(text);
  if (!encoding) return encoding;
  if (truncation) {
    const std::size_t added =
        add_special_tokens && impl.post_processor ? impl.post_processor->added_tokens() : 0;
    // Special tokens count towards max_length, so their room is set aside first: a limit of 512
    // with 2 of them cuts the text to 510. This check keeps the unsigned subtraction below from
    // wrapping, and it refuses short texts as well.
    if (added > truncation->max_length) {
      return std::unexpected(TokenizerError::encode(
          fmt::format("the truncation length {} leaves no room for the {} special tokens",
                      truncation->max_length, added)));
    }
    truncate(*encoding, truncation->max_length - added, truncation->side);
  }
  // Runs after the cut, so truncation never removes the special tokens, and also when none are
  // wanted, as the flag is passed on to the processor.
  if (impl.post_processor) impl.post_processor->process(*encoding, add_special_tokens);
  return encoding;
}

// A batch takes one helper for each this much of its text: the work follows the bytes, not the
// number of texts. Measured with WordPiece on four cores: 16 short texts (600 bytes) took a
// fifth less time with one helper, and batches of 8 (300 bytes) gained nothing from one.
constexpr std::size_t k_bytes_per_helper = 512;

// The token that `id` decodes as; none for an id the tokenizer does not know, or a special
// token that is skipped.
const std::string* kept_token(const Tokenizer::Impl& impl, std::uint32_t id,
                              bool skip_special_tokens) {
  const std::string* token = nullptr;
  if (const AddedToken* added = impl.added.by_id(id)) {
    token = &added->decoded;
  } else {
    token = impl.model->vocab().token_of(id);
  }
  // Special is judged by the token's text, not its id, so a token found in the model's vocabulary
  // is skipped too if its text is that of a special added token.
  if (token == nullptr || (skip_special_tokens && impl.added.is_special(*token))) return nullptr;
  return token;
}

}  // namespace

// impl_ must stay declared before the settings, since their initialisers read through it, and it
// must not be null. The settings are copies, so the setters leave the shared Impl alone.
Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl)
    : impl_(std::move(impl)), truncation_(impl_->truncation), padding_(impl_->padding) {}

std::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view json) {
  auto impl = load_tokenizer_json(json);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return Tokenizer(std::move(*impl));
}

std::expected<Tokenizer, TokenizerError> Tokenizer::from_file(const std::string& path) {
  auto file = common::BlockingFile::open_regular_read(path);
  std::string text;
  if (file) {
    // Errors in opening and reading carry the path; those from parsing the text do not.
    if (auto read = file->read_to_end(text); !read) {
      return std::unexpected(TokenizerError::read(path + ": " + read.error().numbered()));
    }
  } else {
    return std::unexpected(TokenizerError::read(path + ": " + file.error().numbered()));
  }
  return from_json(text);
}

std::expected<Encoding, TokenizerError> Tokenizer::encode(std::string_view text,
                                                          bool add_special_tokens) const {
  auto encoding = encode_unpadded(*impl_, truncation_, text, add_special_tokens);
  // Without a fixed length the target is the encoding's own size, so only multiple_of can add
  // pads.
  if (encoding && padding_)
    pad(*encoding, padding_->fixed_length.value_or(encoding->size()), *padding_);
  return encoding;
}

std::expected<std::vector<Encoding>, TokenizerError> Tokenizer::encode_batch(
    std::span<const std::string> texts, bool add_special_tokens) const {
  // Every text's slot is filled before the results are read (a throw leaves share_work).
  std::vector<std::optional<std::expected<Encoding, TokenizerError>>> results(texts.size());
  // Large batches are shared with the work-sharing pool (a tokenizer is immutable); the first
  // failure in text order is the batch's. Not the runtime's blocking pool: the call is
  // synchronous, and a caller on that pool that waited for queued pool work could wait behind
  // itself; the work-sharing call takes texts itself and never waits for one nobody started.
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  // The second argument is the number of helpers: 600 bytes give 1, 300 give 0. Each call writes
  // only its own slot, so the results need no lock.
  common::share_work(texts.size(), bytes / k_bytes_per_helper, [&](std::size_t i) {
    results[i].emplace(encode_unpadded(*impl_, truncation_, texts[i], add_special_tokens));
  });
  std::vector<Encoding> out;
  out.reserve(texts.size());
  std::size_t longest = 0;
  for (auto& slot : results) {
    std::expected<Encoding, TokenizerError>& result = *slot;
    if (!result) return std::unexpected(std::move(result.error()));
    longest = std::max(longest, result->size());
    out.push_back(std::move(*result));
  }
  if (padding_) {
    // A fixed length wins over the longest text. Encodings of 5 and 7 tokens with a multiple of 8
    // both end up at 8.
    const std::size_t length = padding_->fixed_length.value_or(longest);
    for (Encoding& encoding : out) pad(encoding, length, *padding_);
  }
  return out;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    if (const std::string* token = kept_token(*impl_, id, skip_special_tokens)) {
      tokens.push_back(*token);
    }
  }
  // With no decoder the tokens are joined by single spaces; with one, spacing is the decoder's
  // work and its results are joined as they are.
  if (!impl_->decoder) {
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += tokens[i];
    }
    return joined;
  }
  impl_->decoder->decode_chain(tokens);
  std::string joined;
  for (const std::string& token : tokens) joined += token;
  return joined;
}

bool Tokenizer::decodes_id(std::uint32_t id, bool skip_special_tokens) const {
  // Uses the same lookup as decode(), so the two cannot disagree about an id.
  return kept_token(*impl_, id, skip_special_tokens) != nullptr;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const auto id = impl_->added.id_of(token)) return id;
  return impl_->model->vocab().id_of(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (const AddedToken* added = impl_->added.by_id(id)) return added->decoded;
  if (const std::string* token = impl_->model->vocab().token_of(id)) return *token;
  return std::nullopt;
}

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->model->vocab().size();
  for (const AddedToken& token : impl_->added.tokens()) {
    // An added token whose id the model knows is counted already: a vocabulary of ids 0 to 99 with
    // added ids 5 and 100 gives 101.
    if (!impl_->model->vocab().token_of(token.id)) ++n;
  }
  return n;
}

}  // namespace vornek::tokenizer
