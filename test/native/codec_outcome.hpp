#pragma once
// What a record read gave, as one string a table row can state: "=" and the record as compact
// text (fields in declaration order), or the whole failure message.

#include <expected>
#include <string>

#include "codec/record.hpp"

namespace codec_test_support {

template <class T>
std::string outcome(const std::expected<T, vornek::codec::CodecError>& result) {
  if (!result) return result.error().message();
  return "=" + vornek::codec::to_text(*result);
}

}  // namespace codec_test_support
