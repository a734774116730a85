#pragma once
// Tokenizer: a Hugging Face tokenizer.json file, loaded once and shared (immutable, safe to use
// from several threads): texts to token ids and back, as the files' own library does it.
//
// Offsets are byte offsets into the UTF-8 text that was encoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/encoding.hpp"
#include "tokenizer/error.hpp"

namespace vornek::tokenizer {

enum class Side : std::uint8_t { Right, Left };

//! The file's "truncation": encodings longer than `max_length` (special tokens included) lose
//! tokens on `side`.
struct Truncation {
  std::size_t max_length = 0;
  std::size_t stride = 0;
  Side side = Side::Right;
};

//! The file's "padding": encodings are filled up with the pad token on `side`, to `length` when
//! fixed, else to the longest of their batch, then to a multiple of `multiple_of` if set.
struct Padding {
  std::optional<std::size_t> fixed_length;
  std::optional<std::size_t> multiple_of;
  Side side = Side::Right;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer {
 public:
  static std::expected<Tokenizer, TokenizerError> from_file(const std::string& path);
  static std::expected<Tokenizer, TokenizerError> from_json(std::string_view json);

  //! The tokens of `text` (well-formed UTF-8, else an Encode error), with the model's special
  //! tokens if `add_special_tokens`; truncated and padded as the file says.
  std::expected<Encoding, TokenizerError> encode(std::string_view text,
                                                 bool add_special_tokens) const;
  //! Each text as `encode` does it; padding to the longest applies across the batch. A large
  //! batch is encoded by several threads, at most one per core the process may use.
  std::expected<std::vector<Encoding>, TokenizerError> encode_batch(
      std::span<const std::string> texts, bool add_special_tokens) const;
  //! The text of `ids`; ids the tokenizer does not know are left out, and special tokens too
  //! if `skip_special_tokens`.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;
  //! Whether `decode` keeps `id`, rather than leave it out as unknown or skipped.
  bool decodes_id(std::uint32_t id, bool skip_special_tokens) const;

  //! An added token's id or the model's.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  //! The model's vocabulary and the added tokens that are not in it.
  std::size_t vocab_size() const;

  //! The file's truncation and padding until they are set; a caller that needs its own (a
  //! fixed length) sets them before it shares the tokenizer. Copies share the loaded parts and
  //! have settings of their own.
  const std::optional<Truncation>& truncation() const { return truncation_; }
  const std::optional<Padding>& padding() const { return padding_; }
  void set_truncation(std::optional<Truncation> truncation) { truncation_ = std::move(truncation); }
  void set_padding(std::optional<Padding> padding) { padding_ = std::move(padding); }

  struct Impl;
  explicit Tokenizer(std::shared_ptr<const Impl> impl);

 private:
  std::shared_ptr<const Impl> impl_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace vornek::tokenizer
