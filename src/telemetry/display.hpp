#pragma once
// `display(x)`: a field value shown through {fmt}, for anything {fmt} can format.
//
// Kept apart from field.hpp so that only the files that show objects pay for including {fmt}.
// The object is formatted only when a subscriber shows or records the value, never at a
// callsite that is disabled.

#include <fmt/format.h>

#include <iterator>
#include <string>

#include "telemetry/field.hpp"

namespace vornek::telemetry {

namespace fields {

//! A field value showing `object` as {fmt}'s "{}" writes it. `object` is referenced, not copied:
//! it must outlive the field (a temporary in the macro's argument list does).
template <class T>
requires fmt::is_formattable<T>::value FieldValue display(const T& object)
noexcept {
  return FieldValue::displayed(&object, [](const void* p, std::string& out) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
  });
}

}  // namespace fields

using fields::display;

}  // namespace vornek::telemetry
