#pragma once
// Named values attached to events and spans: `field("run_id", id)`.
//
// A field borrows its value: text is viewed, not copied, and a displayed object is referenced.
// That keeps building fields free of allocation; the macros build them inside the one
// expression that hands them to the subscriber, so the borrowed values outlive their use. Code
// that keeps a field beyond that expression must keep its value alive too.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vornek::telemetry {

namespace detail {
template <class T>
concept CharType = std::same_as < std::remove_cv_t<T>,
char > || std::same_as<std::remove_cv_t<T>, signed char> ||
    std::same_as<std::remove_cv_t<T>, unsigned char> ||
    std::same_as<std::remove_cv_t<T>, wchar_t> || std::same_as<std::remove_cv_t<T>, char8_t> ||
    std::same_as<std::remove_cv_t<T>, char16_t> || std::same_as<std::remove_cv_t<T>, char32_t>;
}  // namespace detail

//! The value of one field: a boolean, a signed or unsigned integer, a float, text, or an object
//! shown through a display function (see display.hpp). Characters are refused at compile time
//! because it is unclear whether they mean a number or text: pass a string or cast.
class FieldValue {
 public:
  enum class Kind : std::uint8_t { Bool, Int, UInt, Float, Text, Display };
  //! Appends the text form of `object` to `out`.
  using DisplayFn = void (*)(const void* object, std::string& out);

  template <class T>
  requires std::same_as<T, bool>
  constexpr FieldValue(T value) noexcept : kind_(Kind::Bool) { bool_ = value; }
  template <std::signed_integral T>
  requires(!detail::CharType<T>) constexpr FieldValue(T value) noexcept : kind_(Kind::Int) {
    int_ = value;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !detail::CharType<T>) constexpr FieldValue(T value) noexcept
      : kind_(Kind::UInt) {
    uint_ = value;
  }
  template <std::floating_point T>
  constexpr FieldValue(T value) noexcept : kind_(Kind::Float) {
    float_ = static_cast<double>(value);
  }
  //! Text: string literals, `std::string`, `std::string_view` and anything else that converts
  //! to a string view. The text is viewed, not copied.
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> &&
           !std::is_arithmetic_v<T>) constexpr FieldValue(const T& value) noexcept
      : kind_(Kind::Text) {
    std::string_view view = value;
    text_ = {view.data(), view.size()};
  }

  //! An object written by `fn` when the value is shown; `object` must outlive the field.
  static constexpr FieldValue displayed(const void* object, DisplayFn fn) noexcept {
    FieldValue value;
    value.kind_ = Kind::Display;
    value.display_ = {object, fn};
    return value;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool as_bool() const noexcept { return bool_; }
  constexpr std::int64_t as_int() const noexcept { return int_; }
  constexpr std::uint64_t as_uint() const noexcept { return uint_; }
  constexpr double as_float() const noexcept { return float_; }
  constexpr std::string_view as_text() const noexcept { return {text_.data, text_.size}; }
  //! Appends the displayed object's text (Display values only).
  void display_to(std::string& out) const { display_.fn(display_.object, out); }

 private:
  constexpr FieldValue() noexcept : kind_(Kind::Bool) { bool_ = false; }

  struct TextView {
    const char* data;
    std::size_t size;
  };
  struct DisplayRef {
    const void* object;
    DisplayFn fn;
  };
  union {
    bool bool_;
    std::int64_t int_;
    std::uint64_t uint_;
    double float_;
    TextView text_;
    DisplayRef display_;
  };
  Kind kind_;
};

//! One named value. The name is usually a literal; it is viewed, not copied.
struct Field {
  std::string_view name;
  FieldValue value;
};

// The macros bring this namespace into scope for their field arguments, so that `field(...)`
// and `display(...)` can be written unqualified at every call site.
namespace fields {

template <class V>
constexpr Field field(std::string_view name, const V& value) noexcept {
  return Field{name, FieldValue(value)};
}
constexpr Field field(std::string_view name, FieldValue value) noexcept {
  return Field{name, value};
}

}  // namespace fields

using fields::field;

}  // namespace vornek::telemetry
