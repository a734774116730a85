#include "codec/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace float_text_test {

namespace {

using vornek::codec::format_f32;
using vornek::codec::format_f32_plain;
using vornek::codec::format_f64;
using vornek::codec::format_f64_debug;

struct F64Case {
  double value;
  const char* text;
};

const F64Case kF64Cases[] = {
    // Whole numbers keep ".0" while they fit in 16 digits.
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {3.0, "3.0"},
    {-100.0, "-100.0"},
    {1e15, "1000000000000000.0"},
    // Beyond that, and for values far below 1, an exponent without "+".
    {1e16, "1e16"},
    {1.5e16, "1.5e16"},
    {123456789012345680.0, "1.2345678901234568e17"},
    {1e300, "1e300"},
    {1.7976931348623157e308, "1.7976931348623157e308"},
    {1e-6, "1e-6"},
    {1e-7, "1e-7"},
    {-1.5e-7, "-1.5e-7"},
    {5e-324, "5e-324"},
    // Fractions as plain decimals, shortest digits.
    {0.1, "0.1"},
    {-2.5, "-2.5"},
    {123.456, "123.456"},
    {0.0001, "0.0001"},
    {1e-5, "0.00001"},
    {0.30000000000000004, "0.30000000000000004"},
    // Not numbers in JSON.
    {std::numeric_limits<double>::quiet_NaN(), "null"},
    {std::numeric_limits<double>::infinity(), "null"},
    {-std::numeric_limits<double>::infinity(), "null"},
};

TEST(CodecFloatText, F64Forms) {
  for (const auto& c : kF64Cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
  }
}

// The debug form moves to an exponent one decade earlier than JSON does; the rest is the same.
const F64Case kF64DebugCases[] = {
    {0.0, "0.0"},
    {2.0, "2.0"},
    {0.0035, "0.0035"},
    {0.0001, "0.0001"},
    {0.00012, "0.00012"},
    {9.9e-5, "9.9e-5"},
    {1e-5, "1e-5"},
    {-2.5e-7, "-2.5e-7"},
    {9999999999999998.0, "9999999999999998.0"},
    {1e16, "1e16"},
    {1.5e16, "1.5e16"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
};

TEST(CodecFloatText, F64DebugForms) {
  for (const auto& c : kF64DebugCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64_debug(c.value), c.text);
  }
}

struct F32Case {
  float value;
  const char* text;
};

const F32Case kF32Cases[] = {
    // The float's own shortest digits, not those of its double widening.
    {0.1f, "0.1"},
    {3.0f, "3.0"},
    {16777216.0f, "16777216.0"},
    {1e12f, "1000000000000.0"},
    {1e13f, "1e13"},
    {3.4028235e38f, "3.4028235e38"},
    {1e-6f, "0.000001"},
    {1e-7f, "1e-7"},
    {std::numeric_limits<float>::quiet_NaN(), "null"},
};

TEST(CodecFloatText, F32Forms) {
  for (const auto& c : kF32Cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32(c.value), c.text);
  }
}

// The plain form: the same shortest digits, never an exponent, whole numbers bare.
const F32Case kF32PlainCases[] = {
    {60.0f, "60"},
    {0.0f, "0"},
    {-0.0f, "-0"},
    {0.5f, "0.5"},
    {-2.5f, "-2.5"},
    {0.001f, "0.001"},
    {std::nextafter(60.0f, 100.0f), "60.000004"},
    {1e10f, "10000000000"},
    {3.4028235e38f, "340282350000000000000000000000000000000"},
    {1e-7f, "0.0000001"},
    {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
    {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    {std::numeric_limits<float>::infinity(), "inf"},
    {-std::numeric_limits<float>::infinity(), "-inf"},
};

TEST(CodecFloatText, F32PlainForms) {
  for (const auto& c : kF32PlainCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32_plain(c.value), c.text);
  }
}

TEST(CodecFloatText, F32PlainFormReadsBack) {
  // From the smallest subnormal up past the largest float: each text reads back as the same
  // float, and none has an exponent.
  for (float v = std::numeric_limits<float>::denorm_min(); std::isfinite(v); v *= 3.7f) {
    for (float x : {v, -v, std::nextafter(v, 0.0f)}) {
      const std::string text = format_f32_plain(x);
      EXPECT_EQ(text.find('e'), std::string::npos) << text;
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), x) << text;
    }
  }
}

TEST(CodecFloatText, ShortestFormReadsBack) {
  // A sweep over magnitudes: every text must read back as the same double.
  for (double v = 1e-310; v < 1e308; v *= 7.3) {
    auto text = format_f64(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace

}  // namespace float_text_test
