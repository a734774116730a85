/*
 * Checks a per-vendor table of replacement base URLs, which free functions set, read and clear by
 * vendor name. A lookup passes the vendor's fixed URL along and gets it back unless a replacement
 * is stored under that name. Since the replacements outlive a single call, each test holds a guard
 * that clears its vendor again. The Azure and Bedrock URL builders are checked against the same
 * table.
 */
#include "llm/providers/vendor_endpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "llm/providers/azure_openai.hpp"
#include "llm/providers/openai_presets.hpp"

namespace vendor_endpoints_test {

namespace {

using namespace vornek::llm;

// Removes the replacement of `vendor` when the test ends, whatever it asserted.
struct Restore {
  // Must be the name the test replaces, since the destructor clears the entry under exactly this
  // name.
  std::string vendor;
  ~Restore() { vendor_endpoints::replace_base_url(vendor, std::nullopt); }
};

TEST(VendorEndpoints, ReplacementStandsForTheFixedUrlUntilRemoved) {
  Restore restore{"groq"};
  // Nothing is replaced yet, so the lookup hands back the fixed URL given as its second argument.
  EXPECT_EQ(vendor_endpoints::base_url_of("groq", vendor_endpoints::kGroq), vendor_endpoints::kGroq);
  EXPECT_EQ(vendor_endpoints::replaced_base_url("groq"), std::nullopt);
  vendor_endpoints::replace_base_url("groq", "http://127.0.0.1:1");
  EXPECT_EQ(vendor_endpoints::base_url_of("groq", vendor_endpoints::kGroq), "http://127.0.0.1:1");
  // Other vendors keep theirs.
  EXPECT_EQ(vendor_endpoints::base_url_of("mistral", vendor_endpoints::kMistral),
            vendor_endpoints::kMistral);
  // Passing nullopt removes the entry, after which the fixed URL shows again.
  vendor_endpoints::replace_base_url("groq", std::nullopt);
  EXPECT_EQ(vendor_endpoints::base_url_of("groq", vendor_endpoints::kGroq), vendor_endpoints::kGroq);
}

TEST(VendorEndpoints, AzureAndBedrockReplaceTheWholeHost) {
  Restore azure{"azure"};
  Restore bedrock{"bedrock"};
  vendor_endpoints::replace_base_url("azure", "http://127.0.0.1:2");
  vendor_endpoints::replace_base_url("bedrock", "http://127.0.0.1:3");
  // The deployment is escaped as one path segment, so a/b becomes a%2Fb, while the space in the
  // version becomes a plus in the query.
  EXPECT_EQ(AzureOpenAiProvider::endpoint_url("res", "a/b", "v 1"),
            "http://127.0.0.1:2/openai/deployments/a%2Fb/chat/completions?api-version=v+1");
  // The region leaves no trace in the result: the replacement stands for the whole regional host,
  // and only /v1 is appended.
  EXPECT_EQ(BedrockProvider::regional_base_url("us-east-1"), "http://127.0.0.1:3/v1");
}

TEST(VendorEndpoints, ReadsAndWritesFromManyThreads) {
  Restore restore{"xai"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Threads 0 and 2 write while 1 and 3 read, all on the same vendor.
    threads.emplace_back([i] {
      for (int n = 0; n < 200; ++n) {
        if (i % 2 == 0) {
          vendor_endpoints::replace_base_url("xai", "http://127.0.0.1:" + std::to_string(n));
        } else {
          // A reader may run before the first write or after it, so both the fixed URL and a
          // replacement are right; a mixture of the two is not.
          const std::string url = vendor_endpoints::base_url_of("xai", vendor_endpoints::kXai);
          EXPECT_TRUE(url == vendor_endpoints::kXai || url.starts_with("http://127.0.0.1:"));
        }
      }
    });
  }
  // Joining comes before the guard's destructor, so no writer can put a replacement back after the
  // removal.
  for (auto& thread : threads) thread.join();
}

}  // namespace

}  // namespace vendor_endpoints_test
