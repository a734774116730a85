#pragma once
// JavaScript BigInt values: a sign and a magnitude in 64-bit words, least significant first.

#include <cstdint>
#include <utility>
#include <vector>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

struct BigInt {
  std::vector<std::uint64_t> words{0};  //!< never empty when read from JavaScript
  bool sign_bit = false;                //!< true for negative values

  static BigInt from_i64(std::int64_t value);
  static BigInt from_u64(std::uint64_t value) { return BigInt{{value}, false}; }

  //! The value as a signed 64-bit integer, and whether that is exact.
  std::pair<std::int64_t, bool> get_i64() const;
};

template <>
struct FromNapiValue<BigInt> {
  static Result<BigInt> from_napi_value(napi_env env, napi_value value);
};
template <>
struct ToNapiValue<BigInt> {
  static Result<napi_value> to_napi_value(napi_env env, const BigInt& value);
};

}  // namespace vornek::napi
