// The five module functions over the memory's fingerprints, for use without a `Memory`: a 128-bit
// SimHash between its decimal form and the 32 hex digits an entry stores, and the similarity of
// two embeddings (by Zarn identifier or by 128-bit SimHash) or of two texts (by 64-bit SimHash).
// All run synchronously and throw on failure.

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_quote.hpp"
#include "common/hex_digit.hpp"
#include "common/try.hpp"
#include "memory/fingerprint.hpp"
#include "memory/zarn/simhash128.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/object.hpp"
#include "node/errors/memory_error.hpp"
#include "node/types/memory/memory_registration.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;
using U128 = memory::zarn::Bits128;

std::optional<unsigned> digit_value(char c, unsigned radix) {
  const int value = common::hex_digit_value(c);
  if (value < 0 || static_cast<unsigned>(value) >= radix) return std::nullopt;
  return static_cast<unsigned>(value);
}

// One or more digits of `radix` after an optional single '+', and nothing else; leading zeros
// count for nothing, however many there are. None when the value passes 2^128 − 1.
std::optional<U128> parse_u128(std::string_view text, unsigned radix) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr U128 kMax = ~U128{0};
  U128 value = 0;
  for (const char c : text) {
    const std::optional<unsigned> digit = digit_value(c, radix);
    if (!digit) return std::nullopt;
    if (value > (kMax - *digit) / radix) return std::nullopt;
    value = value * radix + *digit;
  }
  return value;
}

// Each number narrowed to the nearest single-precision value, as the fingerprints are computed:
// beyond its range an infinity, NaN staying NaN.
Result<std::vector<float>> read_embedding(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(numbers, napi::from_napi<std::vector<double>>(env, value));
  return std::vector<float>(numbers->begin(), numbers->end());
}

double share_of_equal_bits(int differing_bits, int width) {
  return 1.0 - static_cast<double>(differing_bits) / width;
}

Result<napi_value> js_simhash_to_hex(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(decimal, napi::from_napi<std::string>(env, call->args[0]));
  const std::optional<U128> value = parse_u128(*decimal, 10);
  if (!value) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    "simhashToHex: expected a non-negative 128-bit decimal integer, got " +
                        common::debug_quote_unicode(*decimal)));
  }
  return napi::to_napi(env, fmt::format("{:032x}", *value));
}

Result<napi_value> js_simhash_from_hex(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(hex, napi::from_napi<std::string>(env, call->args[0]));
  const std::optional<U128> value = parse_u128(*hex, 16);
  if (!value) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    "invalid 128-bit hex SimHash: " + common::debug_quote_unicode(*hex)));
  }
  return napi::to_napi(env, fmt::format("{}", *value));
}

Result<std::string> zarn_of(std::span<const float> embedding) {
  auto encoded = memory::encode_embedding(embedding);
  if (!encoded) return std::unexpected(errors::memory_error_to_typed_napi(encoded.error()));
  return std::move(encoded->zarn);
}

// Both arguments convert before either is encoded; `a` is encoded first, and its failure is the
// one reported.
Result<napi_value> js_compute_zarn_similarity(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(a, read_embedding(env, call->args[0]));
  VORNEK_TRY_VALUE(b, read_embedding(env, call->args[1]));
  VORNEK_TRY_VALUE(zarn_a, zarn_of(*a));
  VORNEK_TRY_VALUE(zarn_b, zarn_of(*b));
  const auto similarity = memory::zarn_similarity(*zarn_a, *zarn_b);
  if (!similarity) return std::unexpected(errors::memory_error_to_typed_napi(similarity.error()));
  return napi::to_napi(env, *similarity);
}

Result<napi_value> js_compute_text_simhash_similarity(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(a, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(b, napi::from_napi<std::string>(env, call->args[1]));
  const std::uint64_t differing = memory::text_simhash(*a) ^ memory::text_simhash(*b);
  return napi::to_napi(env, share_of_equal_bits(std::popcount(differing), 64));
}

// Any lengths, also empty or unequal: the hash only sums what each vector holds.
Result<napi_value> js_compute_embedding_simhash_similarity(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(a, read_embedding(env, call->args[0]));
  VORNEK_TRY_VALUE(b, read_embedding(env, call->args[1]));
  const int differing =
      memory::zarn::differing_bits(memory::zarn::simhash128(*a, memory::kFingerprintSeed),
                                   memory::zarn::simhash128(*b, memory::kFingerprintSeed));
  return napi::to_napi(env, memory::similarity_of_128(static_cast<std::uint32_t>(differing)));
}

}  // namespace

void register_simhash_to_hex() {
  napi::register_function_export("simhashToHex", napi::js_callback<js_simhash_to_hex>,
                                 "simhash_to_hex");
}

void register_simhash_from_hex() {
  napi::register_function_export("simhashFromHex", napi::js_callback<js_simhash_from_hex>,
                                 "simhash_from_hex");
}

void register_similarity_functions() {
  using napi::js_callback;
  napi::register_function_export("computeZarnSimilarity", js_callback<js_compute_zarn_similarity>,
                                 "compute_zarn_similarity");
  napi::register_function_export("computeTextSimhashSimilarity",
                                 js_callback<js_compute_text_simhash_similarity>,
                                 "compute_text_simhash_similarity");
  napi::register_function_export("computeEmbeddingSimhashSimilarity",
                                 js_callback<js_compute_embedding_simhash_similarity>,
                                 "compute_embedding_simhash_similarity");
}

}  // namespace vornek::node::types
