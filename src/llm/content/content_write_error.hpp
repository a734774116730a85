#pragma once
// ContentWriteError: why a content record could not be written as JSON. JSON text can only
// carry UTF-8, and a file path is the one member that may hold other bytes; a streamed content
// body has no JSON form at all.

#include <cstdint>
#include <string_view>

namespace vornek::llm {

class ContentWriteError {
 public:
  enum class Kind : std::uint8_t {
    PathNotUtf8,  //!< a file source's or local body's path is not UTF-8
    StreamBody,   //!< a content body that is a stream
  };

  //! "path contains invalid UTF-8 characters"
  static ContentWriteError path_not_utf8() { return ContentWriteError(Kind::PathNotUtf8); }
  //! "the enum variant ContentBody::Stream cannot be serialized"
  static ContentWriteError stream_body() { return ContentWriteError(Kind::StreamBody); }

  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept {
    switch (kind_) {
      case Kind::StreamBody:
        return "the enum variant ContentBody::Stream cannot be serialized";
      case Kind::PathNotUtf8:
        break;
    }
    return "path contains invalid UTF-8 characters";
  }
  bool operator==(const ContentWriteError&) const = default;

 private:
  explicit ContentWriteError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

}  // namespace vornek::llm
