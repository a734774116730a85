#include "llm/pricing_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/unicode_case.hpp"

namespace pricing_registry_test {

using vornek::llm::builtin_prices;
using vornek::llm::completion_cost;
using vornek::llm::lookup_pricing;
using vornek::llm::ModelPricing;
using vornek::llm::normalize_model_id;
using vornek::llm::PricingRegistry;
using vornek::llm::register_pricing;
using vornek::llm::TokenUsage;

TEST(UnicodeCase, LowerCasesFully) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"GPT-4o", "gpt-4o"},
      {"ÄÖÜ-É", "äöü-é"},
      {"ΟΔΟΣ", "οδος"},      // a final capital sigma becomes the final form
      {"ΣΑΣ ΟΣ", "σας ος"},  // and one inside a word the medial form
      {"İ", "i\xCC\x87"},    // one character to two: i and a combining dot
      {"ǅ", "ǆ"},            // title case
      {"Ａ", "ａ"},          // full width
      {"\xFF"
       "A",
       "\xEF\xBF\xBD"
       "a"},  // a byte that is not UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(vornek::common::to_lower_unicode(c.input), c.expected);
  }
}

TEST(PricingRegistry, NormalizeTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"claude-haiku-4-20250514", "claude-haiku-4"},
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "llama-3.3-70b-instruct-turbo"},
      {"a/b/GPT-4O", "gpt-4o"},  // only the text after the last slash
      {"o3-2025-04-16", "o3"},
      {"deepseek-v3", "deepseek"},  // a version of digits alone goes too
      {"model-v1.2:3", "model"},
      {"model-V2", "model"},   // lower-cased before the version is looked for
      {"model-v", "model-v"},  // nothing after "-v"
      {"model-v2-beta", "model-v2-beta"},
      {"model-vx", "model-vx"},
      {"claude-haiku-4-20250514-v1:0", "claude-haiku-4-20250514"},  // the date stays
      {"model-20250514-2025-01-01", "model-20250514"},              // first form only, not both
      {"model-2024-01-01-20250514", "model-2024-01-01"},
      {"gpt-4o-1234567", "gpt-4o-1234567"},  // seven digits are no date
      {"gpt-4o-12345678", "gpt-4o"},
      {"gpt-4o-2024", "gpt-4o-2024"},  // a year alone is no date
      {"2024-08-06", "2024-08-06"},    // ten bytes, no leading dash
      {"x2024-08-06", "x2024-08-06"},
      {"-2024-08-06", ""},
      {"gpt-4o-2024-13-99", "gpt-4o"},  // digits in place are enough
      {"gpt-4o-2024-8-06", "gpt-4o-2024-8-06"},
      {"-12345678", ""},
      {"12345678", "12345678"},  // no dash: nothing to cut at
      {"-v1", ""},
      {"", ""},
      {"/", ""},
      {"MODEL-Ä", "model-ä"},
      {"ΜΟΝΤΈΛΟΣ-v1", "μοντέλος"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_model_id(c.input), c.expected);
  }
}

TEST(PricingRegistry, HoldsTheNineteenBuiltinPrices) {
  struct Price {
    const char* key;
    double input, output;
  };
  const Price expected[] = {
      {"claude-haiku-4", 0.8, 4.0},
      {"claude-opus-4", 15.0, 75.0},
      {"claude-sonnet-4", 3.0, 15.0},
      {"command-a", 2.5, 10.0},
      {"deepseek-chat", 0.27, 1.1},
      {"gemini-2.5-flash", 0.15, 0.6},
      {"gemini-2.5-pro", 1.25, 10.0},
      {"gpt-4.1", 2.0, 8.0},
      {"gpt-4.1-mini", 0.4, 1.6},
      {"gpt-4.1-nano", 0.1, 0.4},
      {"gpt-4o", 2.5, 10.0},
      {"gpt-4o-mini", 0.15, 0.6},
      {"grok-3", 3.0, 15.0},
      {"llama-3.3-70b-instruct-turbo", 0.88, 0.88},
      {"llama-3.3-70b-versatile", 0.59, 0.79},
      {"mistral-large-latest", 2.0, 6.0},
      {"o3", 10.0, 40.0},
      {"o4-mini", 1.1, 4.4},
      {"sonar-pro", 3.0, 15.0},
  };
  ASSERT_EQ(builtin_prices().size(), std::size(expected));
  const PricingRegistry registry;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Price& p = expected[i];
    SCOPED_TRACE(p.key);
    const ModelPricing want{p.input, p.output};
    EXPECT_EQ(builtin_prices()[i].key, p.key);
    EXPECT_EQ(builtin_prices()[i].pricing, want);
    EXPECT_EQ(normalize_model_id(p.key), p.key);  // the keys are normal already
    EXPECT_EQ(registry.lookup(p.key), want);
    EXPECT_EQ(lookup_pricing(p.key), want);  // the process-wide one starts the same
  }
}

TEST(PricingRegistry, LooksUpByTheNormalisedKey) {
  const PricingRegistry registry;
  struct Case {
    const char* model;
    std::optional<ModelPricing> expected;
  };
  const Case cases[] = {
      {"o3-2025-04-16", ModelPricing{10.0, 40.0}},
      {"openai/GPT-4o-2024-08-06", ModelPricing{2.5, 10.0}},
      {"meta-llama/Llama-3.3-70B-Instruct-Turbo", ModelPricing{0.88, 0.88}},
      {"deepseek-v3", std::nullopt},  // "deepseek" is not registered
      {"gpt-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(registry.lookup(c.model), c.expected);
  }
}

TEST(PricingRegistry, RegistrationReplacesUnderTheNormalisedKey) {
  PricingRegistry registry;
  const ModelPricing mine{1.0, 2.0, 0.04, 0.5};
  registry.register_pricing("GPT-4O", mine);
  EXPECT_EQ(registry.lookup("gpt-4o"), mine);
  EXPECT_EQ(registry.lookup("gpt-4o-2024-08-06"), mine);
  EXPECT_EQ(registry.lookup("gpt-4o-mini"), (ModelPricing{0.15, 0.6}));  // untouched
  // An unnormalised key lands where lookups find it.
  registry.register_pricing("vendor/New-Model-20250101", {3.0, 4.0});
  EXPECT_EQ(registry.lookup("new-model"), (ModelPricing{3.0, 4.0}));
  // A registry of one's own leaves the process-wide one alone.
  EXPECT_EQ(lookup_pricing("gpt-4o"), (ModelPricing{2.5, 10.0}));
}

TEST(PricingRegistry, ProcessWideRegistrationIsSeenByLookups) {
  // A key no other test uses: the process-wide registry keeps what is registered.
  EXPECT_EQ(lookup_pricing("pricing-registry-test-model"), std::nullopt);
  register_pricing("Vendor/Pricing-Registry-Test-Model-v2", {0.5, 1.5, std::nullopt, 0.25});
  EXPECT_EQ(lookup_pricing("pricing-registry-test-model"),
            (ModelPricing{0.5, 1.5, std::nullopt, 0.25}));
}

TEST(PricingRegistry, CompletionCost) {
  const PricingRegistry registry;
  const TokenUsage usage{.prompt_tokens = 1000, .completion_tokens = 500, .total_tokens = 1500};
  EXPECT_EQ(registry.completion_cost_of("gpt-4o", usage), 0.0075);
  // Only the two token prices count, and only prompt and completion tokens.
  const ModelPricing media{2.0, 4.0, 100.0, 100.0};
  const TokenUsage all{1'000'000, 2'000'000, 9, 9, 9, 9, 9};
  EXPECT_EQ(completion_cost(media, all), 10.0);
  EXPECT_EQ(completion_cost(media, TokenUsage{}), 0.0);
  // Largest counts: no wrap-around in the products.
  const TokenUsage most{4'294'967'295u, 4'294'967'295u, 0, 0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(completion_cost(ModelPricing{1.0, 1.0}, most), 2 * 4294.967295);
  EXPECT_EQ(registry.completion_cost_of("gpt-4o", std::nullopt), std::nullopt);
  EXPECT_EQ(registry.completion_cost_of("no-such-model", usage), std::nullopt);
}

// Eight threads look up prices while one registers and replaces: every lookup sees a whole
// entry, either the built-in one or one registered (never a mixture of two), and new keys
// appear. Run it under ThreadSanitizer to see the locking itself.
TEST(PricingRegistry, LookupsDuringRegistrations) {
  PricingRegistry registry;
  constexpr int kRounds = 2000;
  std::atomic<bool> writing{true};
  std::atomic<int> started{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      ++started;
      while (writing.load()) {
        const auto price = registry.lookup(t % 2 ? "GPT-4o-2024-08-06" : "o3");
        if (!price) {
          ++bad;
          continue;
        }
        // Registered prices keep output = 2 × input + 5 (the built-ins: 2.5/10, 10/40).
        const bool builtin = (price->input_per_million == 2.5 && price->output_per_million == 10) ||
                             (price->input_per_million == 10 && price->output_per_million == 40);
        if (!builtin && price->output_per_million != 2 * price->input_per_million + 5) ++bad;
        (void)registry.lookup("model-" + std::to_string(t));
      }
    });
  }
  while (started.load() < 8) std::this_thread::yield();
  for (int i = 0; i < kRounds; ++i) {
    const double input = i;
    registry.register_pricing(i % 2 ? "gpt-4o" : "O3", {input, 2 * input + 5});
    registry.register_pricing("model-" + std::to_string(i), {input, input});
  }
  writing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < kRounds; ++i)
    ASSERT_EQ(registry.lookup("model-" + std::to_string(i)), (ModelPricing{double(i), double(i)}));
  EXPECT_EQ(registry.lookup("o3"), (ModelPricing{1998, 2 * 1998 + 5}));
}

}  // namespace pricing_registry_test
