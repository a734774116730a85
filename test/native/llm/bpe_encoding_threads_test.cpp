/*
 * Eight threads ask for the same encoding at once and must get the same object: each stores its
 * pointer in its own slot of a vector sized beforehand, and the slots are compared after the
 * joins.
 */
#include "llm/tokens/bpe_encoding.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace bpe_encoding_threads_test {

using vornek::llm::tokens::BpeEncoding;
using vornek::llm::tokens::EncodingName;

TEST(BpeEncoding, BuildsEachEncodingOnceUnderConcurrentFirstUse) {
  std::vector<const BpeEncoding*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto encoding = BpeEncoding::get(EncodingName::Cl100kBase);
      EXPECT_EQ(encoding->count("hello world"), 2u);
      seen[i] = encoding.get();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* e : seen) EXPECT_EQ(e, seen.front());
}

}  // namespace bpe_encoding_threads_test
