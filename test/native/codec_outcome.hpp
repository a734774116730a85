#pragma once
// What a record read gave, as one string a table row can state: "=" and the record as compact
// text (fields in declaration order), or the whole failure message; and the tables of such rows.

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "codec/record.hpp"

namespace codec_test_support {

template <class T>
std::string outcome(const std::expected<T, vornek::codec::CodecError>& result) {
  if (!result) return result.error().message();
  return "=" + vornek::codec::to_text(*result);
}

//! One input of a reader's table, as JSON text, and the outcome it gives.
struct OutcomeRow {
  const char* label;
  const char* input;
  const char* outcome;
};

//! Each row's input, parsed to the JsonValue `read` takes, gives the row's outcome.
template <class Read>
void expect_outcomes(std::span<const OutcomeRow> rows, Read read) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(outcome(read(vornek::codec::JsonValue::parse(row.input))), row.outcome);
  }
}

}  // namespace codec_test_support
