#include "llm/tokens/bpe_encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace bpe_encoding_test {

using vornek::llm::tokens::BpeEncoding;
using vornek::llm::tokens::encoding_name_from_text;
using vornek::llm::tokens::EncodingName;

struct Plan {
  std::string encoding;
  std::string sample;
  std::vector<std::uint32_t> encoded;
};

// The publisher's own samples: "EncodingName: x", "Sample: text", "Encoded: [1, 2]" blocks.
std::vector<Plan> read_plans() {
  std::ifstream in(VORNEK_TOKEN_TEST_PLANS, std::ios::binary);
  std::vector<Plan> plans;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("EncodingName: ")) {
      plans.push_back({line.substr(14), {}, {}});
    } else if (line.starts_with("Sample: ") && !plans.empty()) {
      plans.back().sample = line.substr(8);
    } else if (line.starts_with("Encoded: [") && !plans.empty()) {
      std::string body = line.substr(10);
      for (char& c : body) {
        if (c == ',' || c == ']') c = ' ';
      }
      std::istringstream numbers(body);
      std::uint32_t token = 0;
      while (numbers >> token) plans.back().encoded.push_back(token);
    }
  }
  return plans;
}

TEST(BpeEncoding, ReproducesThePublishedSamplesOfEveryEncoding) {
  const auto plans = read_plans();
  ASSERT_EQ(plans.size(), 313u);
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.encoding + ": " + plan.sample);
    const auto name = encoding_name_from_text(plan.encoding);
    ASSERT_TRUE(name.has_value());
    const auto encoding = BpeEncoding::get(*name);
    EXPECT_EQ(encoding->encode(plan.sample), plan.encoded);
    EXPECT_EQ(encoding->count(plan.sample), plan.encoded.size());
  }
}

TEST(BpeEncoding, CountsEverySpecialTokenWhereverItStands) {
  struct Case {
    EncodingName encoding;
    const char* text;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {EncodingName::O200kBase, "<|endoftext|>", {199999}},
      {EncodingName::Cl100kBase, "<|endoftext|>", {100257}},
      {EncodingName::O200kBase, "<|im_start|><|im_end|>", {200003, 200004}},
      {EncodingName::R50kBase, "<|endoftext|>", {50256}},
      {EncodingName::P50kEdit, "<|fim_prefix|>", {50281}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BpeEncoding::get(c.encoding)->encode(c.text), c.expected);
  }
  // In the middle of a text a special token is still one token, between the ordinary text's.
  const auto o200k = BpeEncoding::get(EncodingName::O200kBase);
  EXPECT_EQ(o200k->count("before<|endoftext|>after"), 3u);
  // p50k_base has no fill-in-the-middle tokens: there the marker is ordinary text.
  EXPECT_GT(BpeEncoding::get(EncodingName::P50kBase)->count("<|fim_prefix|>"), 1u);
  // An unfinished marker is ordinary text.
  EXPECT_GT(o200k->count("<|endoftext"), 1u);
}

TEST(BpeEncoding, ReadsIllFormedUtf8AsReplacementCharacters) {
  const auto o200k = BpeEncoding::get(EncodingName::O200kBase);
  EXPECT_EQ(o200k->encode("a\xFF"
                          "b"),
            o200k->encode("a\xEF\xBF\xBD"
                          "b"));
}

// The user-mode CPU time this thread spends counting `text`: other processes (a parallel test
// run) do not add to it as they add to wall time, and neither does the kernel's work for the
// fresh pages of the large buffers, which under memory pressure (reclaim) can take longer than
// the count itself and made the comparison below fail once.
std::chrono::nanoseconds count_cpu_time(const BpeEncoding& encoding, const std::string& text) {
  auto now = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec);
  };
  const auto started = now();
  const std::size_t n = encoding.count(text);
  const auto spent = now() - started;
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, text.size());
  return spent;
}

TEST(BpeEncoding, MergesALongPieceInNearLinearTime) {
  // Compared with itself, so that the build (sanitizers, optimisation) does not matter: four
  // times the text takes about four times as long, where a pairwise rescan would take sixteen.
  // The two sizes take turns and the best of three counts, so a slow moment touches both.
  // The absolute bound (1 MB in under a second) is checked on the addon's own build. At these
  // sizes a pairwise rescan's quadratic term already outweighs the rest many times over, and
  // under AddressSanitizer the three rounds take a few seconds instead of seventeen.
  const auto o200k = BpeEncoding::get(EncodingName::O200kBase);
  o200k->count("warm up");
  const std::string quarter_text(1 << 16, 'a');
  const std::string whole_text(1 << 18, 'a');
  auto quarter = std::chrono::nanoseconds::max();
  auto whole = std::chrono::nanoseconds::max();
  for (int i = 0; i < 3; ++i) {
    quarter = std::min(quarter, count_cpu_time(*o200k, quarter_text));
    whole = std::min(whole, count_cpu_time(*o200k, whole_text));
  }
  EXPECT_LT(whole, quarter * 10) << whole.count() << " ns against " << quarter.count() << " ns";
}

}  // namespace bpe_encoding_test
