#include "llm/device.hpp"

#include <gtest/gtest.h>

#include <string>

namespace device_test {

using vornek::llm::Device;

namespace {

// What a parse gave, as one comparable string: the variant and its data, or the error's text.
std::string parsed(std::string_view text) {
  const auto device = Device::parse(text);
  if (!device) return device.error().message();
  return std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Device::Cpu>) return "cpu";
        if constexpr (std::is_same_v<D, Device::Metal>) return "metal";
        if constexpr (std::is_same_v<D, Device::Cuda>) return "cuda " + std::to_string(d.index);
        if constexpr (std::is_same_v<D, Device::Vulkan>) return "vulkan " + std::to_string(d.index);
        if constexpr (std::is_same_v<D, Device::Rocm>) return "rocm " + std::to_string(d.index);
        if constexpr (std::is_same_v<D, Device::Remote>) return "remote " + d.endpoint;
      },
      static_cast<const Device::variant&>(*device));
}

std::string unknown(const std::string& t) {
  return "invalid input: unknown device \"" + t + "\": expected cpu, cuda, metal, vulkan, or rocm";
}
std::string bad_index(const std::string& t) {
  return "invalid input: invalid device index in \"" + t + "\": expected a non-negative integer";
}
const std::string kNoEndpoint =
    "invalid input: remote device requires an endpoint URL: \"remote:<url>\"";

}  // namespace

TEST(Device, ParseTable) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  const Case cases[] = {
      {"cpu", "cpu"},
      {"CPU", "cpu"},
      {"metal", "metal"},
      {"cuda", "cuda 0"},
      {"rocm", "rocm 0"},
      {"vulkan", "vulkan 0"},
      {"  CUDA:2  ", "cuda 2"},
      {"cuda:+3", "cuda 3"},
      {"cuda:007", "cuda 7"},
      {"Vulkan:1", "vulkan 1"},
      {"rocm:18446744073709551615", "rocm 18446744073709551615"},
      {"\t\n cpu \r", "cpu"},
      {"\xE3\x80\x80"
       "cpu"
       "\xC2\xA0",
       "cpu"},                                     // ideographic space, no-break space
      {"\xE2\x80\x83metal\xE2\x80\xA8", "metal"},  // em space, line separator
      {"cuda:", bad_index("cuda:")},
      {" cuda:-1 ", bad_index("cuda:-1")},  // the trimmed text is named
      {"cuda:+", bad_index("cuda:+")},
      {"cuda:-", bad_index("cuda:-")},
      {"cuda:++1", bad_index("cuda:++1")},
      {"cuda: 1", bad_index("cuda: 1")},
      {"cuda:1.0", bad_index("cuda:1.0")},
      {"cuda:1:2", bad_index("cuda:1:2")},
      {"rocm:18446744073709551616", bad_index("rocm:18446744073709551616")},
      {"gpu:x", bad_index("gpu:x")},  // the index is read before the name
      {"GPU:1", unknown("GPU:1")},    // named as given, not lower-cased
      {"cpu:0", unknown("cpu:0")},
      {"metal:1", unknown("metal:1")},
      {":1", unknown(":1")},
      {"tpu", unknown("tpu")},
      {"", unknown("")},
      {"   ", unknown("")},
      {"cpu\xC2\x85x", unknown("cpu\xC2\x85x")},  // inner white space stays
      {"remote:http://h:1/A", "remote http://h:1/A"},
      {"Remote:grpc://Host", "remote grpc://Host"},
      {"REMOTE:x", "remote x"},
      {"  remote: spaced ", "remote  spaced"},
      {"remote:", kNoEndpoint},
      {" Remote: ", kNoEndpoint},
      {"REMOTE:", kNoEndpoint},
      // Another mixture of cases is no remote form: read as a name and an index, the index
      // first, so only a numeric endpoint reaches the unknown-device message.
      {"rEmote:1", unknown("rEmote:1")},
      {"REMote:8080", unknown("REMote:8080")},
      {"rEmote:x", bad_index("rEmote:x")},
      {"remote", unknown("remote")},
      {"remote:x:y", "remote x:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parsed(c.input), c.outcome);
  }
}

TEST(Device, FailuresAreInvalidInput) {
  for (const char* text : {"tpu", "cuda:x", "remote:"}) {
    SCOPED_TRACE(text);
    const auto device = Device::parse(text);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind(), vornek::llm::LlmError::Kind::InvalidInput);
  }
}

}  // namespace device_test
