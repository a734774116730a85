#include "model_cache/download_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace download_progress_test {

namespace {

using vornek::model_cache::CallbackProgress;

class Recorder final : public vornek::model_cache::DownloadProgress {
 public:
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    text += "(" + std::to_string(downloaded) + "," + (total ? std::to_string(*total) : "-") + ")";
  }
  std::string text;
};

// How the Hub client drives the adapter: start, the bytes already there, each block stored,
// finish. One adapter, so the counts never go back, also across ranges.
TEST(DownloadProgress, CountsOnlyGrow) {
  struct Case {
    const char* label;
    std::uint64_t size;
    std::uint64_t resumed;
    std::vector<std::uint64_t> blocks;
    const char* reports;
  };
  const Case cases[] = {
      {"fresh", 10, 0, {4, 6}, "(0,10)(0,10)(4,10)(10,10)(10,10)"},
      {"resumed", 10, 7, {3}, "(0,10)(7,10)(10,10)(10,10)"},
      {"blob already complete", 10, 10, {}, "(0,10)(10,10)(10,10)"},
      {"empty file", 0, 0, {}, "(0,0)(0,0)(1,0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto recorder = std::make_shared<Recorder>();
    CallbackProgress progress(recorder);
    progress.start(c.size, "f");
    progress.advance(c.resumed);
    for (std::uint64_t block : c.blocks) progress.advance(block);
    progress.finish();
    EXPECT_EQ(recorder->text, c.reports);
  }
}

// A transfer started again on the same adapter counts from its own start.
TEST(DownloadProgress, StartResetsTheCount) {
  auto recorder = std::make_shared<Recorder>();
  CallbackProgress progress(recorder);
  progress.start(5, "f");
  progress.advance(5);
  progress.start(3, "g");
  progress.advance(UINT64_MAX);
  progress.advance(1);
  EXPECT_EQ(recorder->text, "(0,5)(5,5)(0,3)(18446744073709551615,3)(18446744073709551615,3)");
}

}  // namespace

}  // namespace download_progress_test
