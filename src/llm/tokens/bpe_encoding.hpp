// BpeEncoding: one published byte-pair encoding (rank table, split pattern, special tokens),
// built once per process on first use and shared, immutable, by every counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::llm::tokens {

enum class EncodingName : std::uint8_t { O200kBase, Cl100kBase, P50kBase, P50kEdit, R50kBase };

//! The published name of an encoding ("o200k_base", ...).
std::string_view encoding_name_text(EncodingName name);
//! The encoding of a published name, or nothing for an unknown one.
std::optional<EncodingName> encoding_name_from_text(std::string_view text);

class BpeEncoding {
 public:
  //! The process-wide encoding; its tables are built on the first call, also under concurrent
  //! first use. Never null.
  static std::shared_ptr<const BpeEncoding> get(EncodingName name);

  //! The tokens of `text`, every special token of the encoding recognised wherever it occurs.
  //! Ill-formed UTF-8 is read as U+FFFD, as a JavaScript string would hold it.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  //! The number of tokens `encode` gives, without keeping them.
  std::size_t count(std::string_view text) const;

  struct Impl;
  explicit BpeEncoding(std::unique_ptr<Impl> impl);
  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornek::llm::tokens
