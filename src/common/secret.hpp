#pragma once
// A secret text (an API key, a token) held so that it cannot end up in a log line, an error or a
// debug text by accident: the value leaves only through expose(), which the one place that puts
// it on the wire calls, and its debug form is always "<redacted>".

#include <string>
#include <string_view>
#include <utility>

namespace vornek::common {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  //! The value itself: only for the request header or call that must carry it.
  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  //! What every debug text shows in place of the value, quotes included.
  static constexpr std::string_view kDebugForm = "\"<redacted>\"";

 private:
  std::string value_;
};

}  // namespace vornek::common
