/*
 * Converts between 64-bit integers, sign-and-magnitude words and JavaScript BigInts. Reading asks
 * Node for the word count first, then fills a vector of that size.
 */
#include "napi/values/bigint.hpp"

namespace vornek::napi {

BigInt BigInt::from_i64(std::int64_t value) {
  if (value >= 0) return BigInt{{static_cast<std::uint64_t>(value)}, false};
  // Negating as unsigned avoids overflow for INT64_MIN, whose magnitude 2^63 has no signed form: 0
  // - 2^63 wraps to 2^63.
  return BigInt{{0 - static_cast<std::uint64_t>(value)}, true};
}

std::pair<std::int64_t, bool> BigInt::get_i64() const {
  constexpr std::uint64_t kTwoTo63 = 1ull << 63;
  std::uint64_t word = words.empty() ? 0 : words[0];
  // A magnitude of 2^63 fits only when negative, so it is handled before the general range test.
  if (sign_bit && word == kTwoTo63) return {INT64_MIN, words.size() == 1};
  auto value = static_cast<std::int64_t>(word);
  if (sign_bit) value = static_cast<std::int64_t>(0 - word);
  // Higher words are dropped from the value: words {7, 1} give 7 and false.
  bool lossless = words.size() == 1 && word < kTwoTo63;
  return {value, lossless};
}

Result<BigInt> FromNapiValue<BigInt>::from_napi_value(napi_env env, napi_value value) {
  std::size_t count = 0;
  napi_status status = sys::napi_get_value_bigint_words(env, value, nullptr, &count, nullptr);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  BigInt out;
  // Node reports no words for 0n, so one zero word is kept.
  out.words.assign(count == 0 ? 1 : count, 0);
  int sign = 0;
  count = out.words.size();
  status = sys::napi_get_value_bigint_words(env, value, &sign, &count, out.words.data());
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  out.sign_bit = sign == 1;
  return out;
}

Result<napi_value> ToNapiValue<BigInt>::to_napi_value(napi_env env, const BigInt& value) {
  napi_value out;
  napi_status status = sys::napi_create_bigint_words(env, value.sign_bit ? 1 : 0,
                                                     value.words.size(), value.words.data(), &out);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return out;
}

}  // namespace vornek::napi
