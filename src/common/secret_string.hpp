#pragma once
// SecretString: a credential (API key, token) held so that it cannot leak by accident. Its only
// printable form is "<redacted>": debug texts and error messages built from the holder show that,
// never the value. The value itself is reached through expose(), at the one place that puts it on
// the wire, so every use of it is easy to find.

#include <string>
#include <string_view>
#include <utility>

namespace vornek::common {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}

  //! The secret itself: only for the header or body that must carry it.
  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  //! What every debug text shows in place of the value.
  static constexpr std::string_view redacted() noexcept { return "<redacted>"; }
  std::string debug_string() const { return std::string(redacted()); }

 private:
  std::string value_;
};

}  // namespace vornek::common
