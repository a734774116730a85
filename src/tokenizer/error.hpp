#pragma once
// TokenizerError: why a tokenizer.json could not be loaded or a text could not be encoded.

#include <string>
#include <string_view>

namespace vornek::tokenizer {

class TokenizerError {
 public:
  enum class Kind {
    Read,         //!< the file could not be read
    Json,         //!< the text is not JSON
    Invalid,      //!< a field is missing or of the wrong kind, or values contradict each other
    Unsupported,  //!< a component type this library does not implement
    Encode,       //!< a text could not be encoded (no unknown token to fall back on, ...)
  };

  //! `detail`: the file's path and the system's reason.
  static TokenizerError read(std::string detail) { return {Kind::Read, std::move(detail)}; }
  static TokenizerError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  //! `detail` names the field, as in "model.vocab: expected an object".
  static TokenizerError invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }
  //! `component`: "normalizer", "pre-tokenizer", "model", ...; `type`: the file's type name.
  static TokenizerError unsupported(std::string_view component, std::string_view type);
  static TokenizerError encode(std::string detail) { return {Kind::Encode, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  //! The display text, e.g. "unsupported normalizer type 'Nmt'".
  std::string message() const;

 private:
  TokenizerError(Kind kind, std::string detail) : detail_(std::move(detail)), kind_(kind) {}
  std::string detail_;
  Kind kind_;
};

}  // namespace vornek::tokenizer
