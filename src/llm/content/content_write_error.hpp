#pragma once
// ContentWriteError: why a content record could not be written as JSON. JSON text can only
// carry UTF-8, and a file source's path is the one member that may hold other bytes.

#include <cstdint>
#include <string_view>

namespace vornek::llm {

class ContentWriteError {
 public:
  enum class Kind : std::uint8_t {
    PathNotUtf8,  //!< a file source's path is not UTF-8
  };

  //! "path contains invalid UTF-8 characters"
  static ContentWriteError path_not_utf8() { return ContentWriteError(Kind::PathNotUtf8); }

  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept { return "path contains invalid UTF-8 characters"; }
  bool operator==(const ContentWriteError&) const = default;

 private:
  explicit ContentWriteError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

}  // namespace vornek::llm
