#pragma once
// CompletionError: a model call that reached the model but did not yield a usable completion.
// The model error carries it as its completion kind.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace vornek::llm {

class CompletionError {
 public:
  // The variants, in their fixed order: kind() is the index into Data.

  struct EmptyResponse {};
  //! `model` names the model the provider did not know (or the provider's own text about it).
  struct ModelNotFound {
    std::string model;
  };
  //! A reply that could not be turned into a response; `message` says what was wrong.
  struct InvalidResponse {
    std::string message;
  };
  //! A stream that broke or carried an error event; `message` says what happened.
  struct Stream {
    std::string message;
  };

  using Data = std::variant<EmptyResponse, ModelNotFound, InvalidResponse, Stream>;

  enum class Kind : std::uint8_t { EmptyResponse, ModelNotFound, InvalidResponse, Stream };

  static CompletionError empty_response();
  static CompletionError model_not_found(std::string model);
  static CompletionError invalid_response(std::string message);
  static CompletionError stream(std::string message);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence with its text inserted verbatim.
  std::string message() const;

 private:
  explicit CompletionError(Data data) : data_(std::move(data)) {}
  Data data_;
};

}  // namespace vornek::llm
