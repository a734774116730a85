/*
 * Turns raw Node-API numbers into the binding's enums, and those enums into names. Both tables are
 * indexed by enum value, so their order must follow the declarations in status.hpp. Unknown is
 * 1024, past the end of either table, and gets its name from the fallback.
 */
#include "napi/status.hpp"

#include <array>

namespace vornek::napi {
namespace {

// The size also bounds map_status(), so a new status needs its name and a larger size together; a
// list shorter than the size would compile and leave empty names at the end.
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

constexpr std::array<std::string_view, 10> kValueTypeNames = {
    "Undefined", "Null",   "Boolean",  "Number",   "String",
    "Symbol",    "Object", "Function", "External", "BigInt",
};

}  // namespace

Status map_status(int raw) noexcept {
  // 22 maps to NoExternalBuffersAllowed, while 23 and -1 both give Unknown.
  return raw >= 0 && raw < static_cast<int>(kStatusNames.size()) ? static_cast<Status>(raw)
                                                                 : Status::Unknown;
}

std::string_view status_name(Status status) noexcept {
  // A negative value would become a huge index here and fail the bound check too.
  auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "Unknown";
}

ValueType map_value_type(int raw) noexcept {
  return raw >= 0 && raw < static_cast<int>(kValueTypeNames.size()) ? static_cast<ValueType>(raw)
                                                                    : ValueType::Unknown;
}

std::string_view value_type_name(ValueType type) noexcept {
  auto index = static_cast<std::size_t>(type);
  return index < kValueTypeNames.size() ? kValueTypeNames[index] : "Unknown";
}

}  // namespace vornek::napi
