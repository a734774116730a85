// The training device texts: what is the CPU, which GPU requests this build refuses and how, and
// the three reasons an index is not a number.

#include "manager/training_device.hpp"

#include <gtest/gtest.h>

#include <string>

namespace training_device_test {

namespace {

using vornek::manager::parse_training_device;
using vornek::manager::TrainingDevice;

std::string parsed(std::string_view text) {
  const auto device = parse_training_device(text);
  if (!device) return device.error().message();
  return *device == TrainingDevice::Cpu ? "cpu" : "?";
}

std::string no_cuda(const std::string& index) {
  return "invalid input: cuda:" + index + " unavailable: this build has no CUDA support";
}
std::string no_metal(const std::string& index) {
  return "invalid input: metal:" + index + " unavailable: this build has no Metal support";
}
std::string unknown(const std::string& name) {
  return "invalid input: unknown training device '" + name +
         "' (want one of: cpu, cuda[:N], metal[:N])";
}
std::string bad_index(const std::string& input, const std::string& index, const char* reason) {
  return "invalid input: training device '" + input + "' has non-numeric index '" + index +
         "': " + reason;
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

TEST(ParseTrainingDevice, Table) {
  struct Row {
    std::string input;
    std::string outcome;
  };
  const Row rows[] = {
      {"cpu", "cpu"},
      {"  CPU\t\n", "cpu"},
      {"\u3000Cpu\u00a0\u2029", "cpu"},  // ideographic, no-break and paragraph separator
      {"cuda", no_cuda("0")},
      {"CuDa", no_cuda("0")},
      {"cuda:3", no_cuda("3")},
      {"cuda:+3", no_cuda("3")},
      {"cuda:007", no_cuda("7")},
      {"cuda:18446744073709551615", no_cuda("18446744073709551615")},
      {"METAL", no_metal("0")},
      {" metal:2 ", no_metal("2")},
      {"cpu:0", unknown("cpu")},
      {"gpu", unknown("gpu")},
      {"Vulkan:1", unknown("vulkan")},
      {"", unknown("")},
      {"\u00e9cpu", unknown("\u00e9cpu")},  // only ASCII letters change case
      {"cuda:", bad_index("cuda:", "", kEmpty)},
      {"cuda:-1", bad_index("cuda:-1", "-1", kDigit)},
      {"cuda:+", bad_index("cuda:+", "+", kDigit)},
      {"cuda:++1", bad_index("cuda:++1", "++1", kDigit)},
      {"cuda:1x", bad_index("cuda:1x", "1x", kDigit)},
      {"cuda: 1", bad_index("cuda: 1", " 1", kDigit)},
      {"cuda:1:2", bad_index("cuda:1:2", "1:2", kDigit)},
      {"cuda:18446744073709551616",
       bad_index("cuda:18446744073709551616", "18446744073709551616", kLarge)},
      // The first character that fails decides: the overflow comes before the letter.
      {"cuda:99999999999999999999x",
       bad_index("cuda:99999999999999999999x", "99999999999999999999x", kLarge)},
      {"cuda:x99999999999999999999",
       bad_index("cuda:x99999999999999999999", "x99999999999999999999", kDigit)},
      // The index is read before the name, from the trimmed small-letter text; the message
      // quotes the input as given.
      {" GPU:X ", bad_index(" GPU:X ", "x", kDigit)},
      {"cpu:", bad_index("cpu:", "", kEmpty)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(parsed(row.input), row.outcome);
  }
}

}  // namespace

}  // namespace training_device_test
