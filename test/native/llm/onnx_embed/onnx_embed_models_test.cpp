/*
 * Checks the table of embedding models in both directions against a hand-written list of names
 * grouped by vector width, then checks how find_tract_model treats spelling. Lookups return a
 * pointer to a table row, or null for an unknown name, and the tests compare names, widths,
 * repository ids and extra files through it.
 */
#include "llm/onnx_embed/onnx_embed_models.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tract_models_test {
namespace {

using namespace vornek::llm::onnx_embed;

// The names by the width of their vectors, as the JavaScript classes document them: every row
// of the table must be in exactly one list, with that width.
TEST(TractModels, EveryNameHasTheWidthItIsDocumentedWith) {
  const std::map<std::uint32_t, std::vector<std::string>> by_width = {
      {384,
       {"AllMiniLML6V2", "AllMiniLML6V2Q", "AllMiniLML12V2", "AllMiniLML12V2Q", "BGESmallENV15",
        "BGESmallENV15Q", "ParaphraseMLMiniLML12V2", "ParaphraseMLMiniLML12V2Q",
        "MultilingualE5Small", "SnowflakeArcticEmbedXS", "SnowflakeArcticEmbedXSQ",
        "SnowflakeArcticEmbedS", "SnowflakeArcticEmbedSQ"}},
      {512, {"BGESmallZHV15", "ClipVitB32"}},
      {768,
       {"AllMpnetBaseV2", "BGEBaseENV15", "BGEBaseENV15Q", "NomicEmbedTextV1", "NomicEmbedTextV15",
        "NomicEmbedTextV15Q", "ParaphraseMLMpnetBaseV2", "MultilingualE5Base", "GTEBaseENV15",
        "GTEBaseENV15Q", "JinaEmbeddingsV2BaseCode", "JinaEmbeddingsV2BaseEN", "EmbeddingGemma300M",
        "SnowflakeArcticEmbedM", "SnowflakeArcticEmbedMQ", "SnowflakeArcticEmbedMLong",
        "SnowflakeArcticEmbedMLongQ"}},
      {1024,
       {"BGELargeENV15", "BGELargeENV15Q", "BGELargeZHV15", "BGEM3", "ModernBertEmbedLarge",
        "MultilingualE5Large", "MxbaiEmbedLargeV1", "MxbaiEmbedLargeV1Q", "GTELargeENV15",
        "GTELargeENV15Q", "SnowflakeArcticEmbedL", "SnowflakeArcticEmbedLQ"}},
  };
  std::set<std::string> documented;
  for (const auto& [width, names] : by_width) {
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      documented.insert(name);
      const TractModelInfo* row = find_tract_model(name);
      // Ends the test at the first name without a row, since the next lines read through the
      // pointer.
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->name, name);
      // A name entered under two widths fails here, as its row holds a single width.
      EXPECT_EQ(row->dimensions, width);
    }
  }
  std::set<std::string> listed;
  for (const auto& row : tract_models()) listed.emplace(row.name);
  // The lists hold 13 + 2 + 17 + 12 = 44 names. The size is checked apart from the set because a
  // set would swallow a repeated row; the set comparison then catches a row that no list mentions.
  EXPECT_EQ(tract_models().size(), 44u);
  EXPECT_EQ(listed, documented);
}

TEST(TractModels, NamesFoldAsciiCaseOnly) {
  // Compares pointers, so both spellings must reach the same row and not merely equal ones.
  EXPECT_EQ(find_tract_model("bgesmallenv15"), find_tract_model(kDefaultTractModel));
  EXPECT_EQ(find_tract_model("BGESMALLENV15")->repo_id, "Xenova/bge-small-en-v1.5");
  // Spaces are not trimmed, and neither a dotted version nor a repository id stands in for the
  // name.
  for (const char* name :
       {"", " BGESmallENV15", "BGESmallENV1.5", "BAAI/bge-m3", "BGESmallENV15 "}) {
    EXPECT_EQ(find_tract_model(name), nullptr) << name;
  }
  // The external data files beside the model, in the order they are fetched.
  const auto* m3 = find_tract_model("BGEM3");
  // Has to come before the indexing below, which needs both elements.
  ASSERT_EQ(m3->extra_files.size(), 2u);
  EXPECT_EQ(m3->extra_files[0], "onnx/model.onnx_data");
  EXPECT_EQ(m3->extra_files[1], "onnx/Constant_7_attr__value");
  EXPECT_EQ(find_tract_model("MultilingualE5Large")->extra_files.size(), 1u);
  // Repository ids keep their capitals exactly: "Snowflake/" here, "snowflake/" in the next check.
  EXPECT_EQ(find_tract_model("SnowflakeArcticEmbedM")->repo_id,
            "Snowflake/snowflake-arctic-embed-m");
  EXPECT_EQ(find_tract_model("SnowflakeArcticEmbedL")->repo_id,
            "snowflake/snowflake-arctic-embed-l");
}

}  // namespace
}  // namespace tract_models_test
