#pragma once
// MediaError: media that the system refuses to handle. The model error carries it as its media
// kind; such an error is never worth another attempt, so it has no transience of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vornek::llm {

class MediaError {
 public:
  // The variants, in their fixed order: kind() is the index into Data.

  //! Media longer than the permitted limit; both sizes in bytes.
  struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t max = 0;
  };
  //! Media that cannot be used; `message` says why.
  struct Invalid {
    std::string message;
    std::optional<std::string> note;  //!< travels with the error; no message shows it
  };

  using Data = std::variant<TooLarge, Invalid>;

  enum class Kind : std::uint8_t { TooLarge, Invalid };

  static MediaError too_large(std::uint64_t size, std::uint64_t max);
  static MediaError invalid(std::string message, std::optional<std::string> note = {});

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence: sizes in plain decimal, the text inserted verbatim.
  std::string message() const;

 private:
  explicit MediaError(Data data) : data_(std::move(data)) {}
  Data data_;
};

}  // namespace vornek::llm
