#pragma once
// Status of a Node-API call and type of a JavaScript value, as the binding reports them.

#include <cstdint>
#include <string_view>

namespace vornek::napi {

//! Outcome of a Node-API call: 0..22 are the Node-API codes of the same number, 1024 any other.
enum class Status : std::int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

//! A raw Node-API status: below 23 the same number, otherwise Unknown.
Status map_status(int raw) noexcept;
//! The name, which is also the `code` of a plain JavaScript error ("GenericFailure").
std::string_view status_name(Status status) noexcept;

//! Type of a JavaScript value as napi_typeof reports it; 1024 for anything newer.
enum class ValueType : std::int32_t {
  Undefined = 0,
  Null = 1,
  Boolean = 2,
  Number = 3,
  String = 4,
  Symbol = 5,
  Object = 6,
  Function = 7,
  External = 8,
  BigInt = 9,
  Unknown = 1024,
};

ValueType map_value_type(int raw) noexcept;
std::string_view value_type_name(ValueType type) noexcept;

}  // namespace vornek::napi
