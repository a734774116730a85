// The retrieval index read from files written here in its layout, over graphs built with
// hnswlib and renumbered the way the index expects (entry first, upper layers on the first
// points), and searched against brute force.

#include "audio/vc/retrieval_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../../temp_dir.hpp"
#include "hnsw_fixture.hpp"

namespace vornek::audio::vc::testing {
namespace {

using vc::RetrievalError;
using vc::RetrievalIndex;

//! The points of `values` nearest to `query` by the index's distance, nearest first.
std::vector<std::uint32_t> brute_force(const Vectors& values, const std::vector<float>& query) {
  // Both sides are scaled to unit length, so the ranking depends on direction only and not on the
  // factor random_vectors gives a value.
  const auto u = unit(query);
  std::vector<std::pair<float, std::uint32_t>> ranked;
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    const auto p = unit(values[i]);
    float dot = 0.0f;
    for (std::size_t j = 0; j < u.size(); ++j) dot += u[j] * p[j];
    // Rounding can push the dot product of two unit vectors slightly above 1, hence the floor at
    // 0. Pairs sort by distance and then by number, so of two equal distances the lower number
    // comes first.
    ranked.emplace_back(std::max(0.0f, 1.0f - dot), i);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::uint32_t> out;
  for (const auto& [d, i] : ranked) out.push_back(i);
  return out;
}

// Averages the values as stored, not their unit points. The numbers must index `values` and must
// not be empty, since their count is the divisor.
std::vector<float> mean_of(const Vectors& values, std::span<const std::uint32_t> numbers) {
  std::vector<float> mean(values.at(0).size(), 0.0f);
  for (const auto i : numbers) {
    for (std::size_t j = 0; j < mean.size(); ++j) mean[j] += values[i][j];
  }
  for (float& x : mean) x /= static_cast<float>(numbers.size());
  return mean;
}

RetrievalIndex decoded(const IndexFile& file) {
  auto index = RetrievalIndex::decode(encode(file));
  // ASSERT_* returns without a value and so cannot be used in a function that returns one; callers
  // pass only files that are meant to decode.
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return std::move(*index);
}

//! Three points of dimension 2 on a complete graph, no upper layer.
IndexFile tiny_index() {
  IndexFile file;
  // One more than the number of points, so that the cap on the candidate list becomes visible.
  file.ef_search = 4;
  file.dim = 2;
  file.values = {{2.0f, 0.0f}, {0.0f, 3.0f}, {-1.0f, -1.0f}};
  for (const auto& v : file.values) file.points.push_back(unit(v));
  for (std::uint32_t i = 0; i < 3; ++i) {
    BottomList list;
    list.fill(vc::kNoNeighbour);
    // `at` advances only when a neighbour is written, which keeps the list dense: point 1 gets 0,
    // 2 and then padding.
    for (std::uint32_t j = 0, at = 0; j < 3; ++j) {
      if (j != i) list[at++] = j;
    }
    file.bottom.push_back(list);
  }
  return file;
}

// Success becomes the text "loaded", which fails the callers' prefix checks and shows in their
// output what happened.
std::string message_of(std::span<const std::uint8_t> bytes) {
  auto index = RetrievalIndex::decode(bytes);
  return index ? std::string("loaded") : index.error().message();
}

TEST(RetrievalIndexFile, ReadsTheWholeLayoutAndNothingAfterIt) {
  auto file = tiny_index();
  file.upper = {{UpperList{}}};
  // UpperList{} is all zeros, which would name point 0 as a neighbour in every slot; the fill
  // turns them into padding.
  file.upper[0][0].fill(vc::kNoNeighbour);
  auto bytes = encode(file);
  bytes.insert(bytes.end(), {1, 2, 3});
  const auto index = RetrievalIndex::decode(bytes);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->point_count(), 3u);
  EXPECT_EQ(index->value_count(), 3u);
  EXPECT_EQ(index->dim(), 2u);
  EXPECT_EQ(index->ef_search(), 3u);  // capped at the point count
  // The query is about (0.0995, 0.995), so the distances to points 0, 1 and 2 are about 0.90,
  // 0.005 and 1.77.
  EXPECT_EQ(index->nearest(unit({0.1f, 1.0f})), (std::vector<std::uint32_t>{1, 0, 2}));
}

TEST(RetrievalIndexFile, AFileCutAnywhereFailsAsMalformed) {
  auto file = tiny_index();
  file.upper = {{UpperList{}}};
  file.upper[0][0].fill(vc::kNoNeighbour);
  const auto bytes = encode(file);
  // Runs from the empty input to one byte short of the whole. Even the last cut must fail, because
  // the file ends with the eight bytes of `dim`.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const auto index = RetrievalIndex::decode(std::span(bytes).first(size));
    ASSERT_FALSE(index.has_value()) << size;
    EXPECT_EQ(index.error().kind(), RetrievalError::Kind::Serialization) << size;
    EXPECT_TRUE(index.error().message().starts_with("retrieval index (de)serialization failed: "));
  }
}

TEST(RetrievalIndexFile, ClaimedCountsBeyondTheBytesLeftAreRefusedBeforeAllocating) {
  // Large enough that a size computed by multiplying can wrap: 2^60 lists of 256 bytes are 2^68
  // bytes, which is 0 in 64 bits.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const auto with = [](auto change) {
    auto file = tiny_index();
    auto bytes = encode(file);
    change(bytes);
    return message_of(bytes);
  };
  // Copies in the machine's byte order, which agrees with put_u64's low byte first on a
  // little-endian machine.
  const auto set_u64 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) {
    std::memcpy(bytes.data() + at, &v, 8);
  };
  // Offsets into tiny_index's encoding. The search width and the point count take 16 bytes, and a
  // point takes 8 for its length and 8 for two floats, so the points end at 64. The layer-0 count
  // and three lists of 256 bytes end at 840; the upper layer count, zero here, puts the value
  // count at 848.
  const std::size_t points_end = 16 + 3 * (8 + 8);
  const std::size_t bottom_end = points_end + 8 + 3 * 256;
  const std::size_t values_at = bottom_end + 8;
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"point count", 8},
      {"first point's length", 16},
      {"layer-0 list count", points_end},
      {"upper layer count", bottom_end},
      {"value count", values_at},
      {"first value's length", values_at + 8},
  };
  for (const auto& [what, at] : cases) {
    const auto text = with([&](auto& bytes) { set_u64(bytes, at, huge); });
    EXPECT_TRUE(text.starts_with("retrieval index (de)serialization failed: ")) << what << text;
  }
}

TEST(RetrievalIndexFile, PartsThatDisagreeAreRefused) {
  const std::vector<std::pair<const char*, void (*)(IndexFile&)>> cases = {
      {"neighbour past the points", [](IndexFile& f) { f.bottom[1][0] = 3; }},
      {"fewer values than points", [](IndexFile& f) { f.values.pop_back(); }},
      {"more layer-0 lists than points", [](IndexFile& f) { f.bottom.push_back(f.bottom[0]); }},
      {"a vector of another length", [](IndexFile& f) { f.values[2].push_back(1.0f); }},
      {"vectors of another length than dim", [](IndexFile& f) { f.dim = 3; }},
      {"an upper layer wider than the one below",
       [](IndexFile& f) {
         // Four lists over three points: a layer may not hold more points than the one below it.
         UpperList list;
         list.fill(vc::kNoNeighbour);
         f.upper = {{list, list, list, list}};
       }},
      {"an empty upper layer", [](IndexFile& f) { f.upper = {{}}; }},
      {"an upper neighbour outside its layer",
       [](IndexFile& f) {
         UpperList list;
         list.fill(vc::kNoNeighbour);
         // Point 2 exists at the bottom, but this layer holds only points 0 and 1, so the limit is
         // the layer's own size.
         list[0] = 2;
         f.upper = {{list, list}};
       }},
  };
  for (const auto& [what, change] : cases) {
    auto file = tiny_index();
    change(file);
    const auto text = message_of(encode(file));
    EXPECT_TRUE(text.starts_with("retrieval index (de)serialization failed: ")) << what << text;
  }
}

TEST(RetrievalIndexFile, LoadsFromDiskAndReportsAMissingFileAsIo) {
  const vornek::testing::TempDir dir("vornek-retrieval");
  const auto path = dir.file("index.bin").string();
  // Large enough to need several of the reader's buffer fills.
  const auto values = random_vectors(40, 96, 3);
  // Points and values take 40 × (8 + 96 × 4) = 15680 bytes each, and the bottom lists another 40 ×
  // 256 = 10240.
  const auto file = build_index(values, 16);
  const auto bytes = encode(file);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const auto index = RetrievalIndex::load(path);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->point_count(), 40u);
  // nearest() answers in the file's numbering, so the query is taken from file.points and must
  // find itself first.
  EXPECT_EQ(index->nearest(file.points[5]).front(), 5u);

  // A file that opens but ends early is reported as malformed, the same kind as a cut buffer, and
  // not as an I/O error.
  std::filesystem::resize_file(path, bytes.size() - 1);
  const auto cut = RetrievalIndex::load(path);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), RetrievalError::Kind::Serialization);

  const auto missing = RetrievalIndex::load(dir.file("absent.bin").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), RetrievalError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(RetrievalIndexSearch, QueryShapesAndTheEmptyIndex) {
  IndexFile empty;
  empty.dim = 768;
  const auto none = decoded(empty);
  const std::vector<float> row(768, 1.0f);
  const std::vector<std::int64_t> good = {1, 1, 768};
  // Also 768 numbers in total, but in a shape a filled index would refuse. Both shapes get the
  // same answer, so emptiness is checked before the shape.
  const std::vector<std::int64_t> batch = {2, 1, 384};
  for (const auto& shape : {good, batch}) {
    const auto result = none.search(shape, row, 8, 0.75f);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "retrieval index is empty");
  }

  const auto index = decoded(build_index(random_vectors(20, 768, 1), 10));
  // Holds as many numbers as the shape claims, leaving the batch size of 2 as the only thing
  // wrong.
  const std::vector<float> rows(2 * 10 * 768, 0.5f);
  const std::vector<std::int64_t> two = {2, 10, 768};
  auto result = index.search(two, rows, 8, 0.75f);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "retrieval index build failed: expected (1, n_frames, hidden_dim) query tensor, got "
            "shape [2, 10, 768]");
  const std::vector<std::int64_t> flat = {10, 768};
  result = index.search(flat, std::span(rows).first(10 * 768), 8, 0.75f);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RetrievalError::Kind::Build);

  const std::vector<float> narrow(50 * 256, 0.5f);
  const std::vector<std::int64_t> narrow_shape = {1, 50, 256};
  result = index.search(narrow_shape, narrow, 8, 0.75f);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "retrieval index build failed: query hidden_dim 256 != index hidden_dim 768");

  // No frames is a valid query: the answer is an empty result, not an error.
  const std::vector<std::int64_t> no_frames = {1, 0, 768};
  result = index.search(no_frames, {}, 8, 0.75f);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

// Builds one index for the whole suite, as inserting the points is the costly part. The tests
// share it and must only read it. `values_` keeps the original order while `file_` holds the same
// vectors renumbered, so a number is meaningful only with the set it came from.
class RetrievalBlend : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = 768;
  static void SetUpTestSuite() {
    values_ = new Vectors(random_vectors(200, kDim, 11));
    // A candidate list of 100 over 200 points, so that a request can exceed the list without
    // reaching all the points.
    file_ = new IndexFile(build_index(*values_, 100));
    index_ = new RetrievalIndex(decoded(*file_));
    queries_ = new Vectors(random_vectors(3, kDim, 12));
  }
  static void TearDownTestSuite() {
    delete values_;
    delete index_;
    delete file_;
    delete queries_;
  }
  static std::vector<float> search(std::size_t top_k, float blend) {
    std::vector<float> rows;
    for (const auto& q : *queries_) rows.insert(rows.end(), q.begin(), q.end());
    const std::vector<std::int64_t> shape = {1, 3, kDim};
    auto out = index_->search(shape, rows, top_k, blend);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    // After a failed search the rows are empty, and the checked at() in expect_rows throws instead
    // of reading past the end.
    return out.value_or(std::vector<float>{});
  }
  static void expect_rows(const std::vector<float>& got, std::size_t row,
                          const std::vector<float>& want) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next row.
    for (std::size_t j = 0; j < kDim; ++j) {
      ASSERT_NEAR(got.at(row * kDim + j), want[j], 1e-4f) << row << "," << j;
    }
  }
  static inline Vectors* values_ = nullptr;
  static inline IndexFile* file_ = nullptr;
  static inline RetrievalIndex* index_ = nullptr;
  static inline Vectors* queries_ = nullptr;
};

TEST_F(RetrievalBlend, ATopKOfZeroTakesTheOneNearestValue) {
  // With a weight of 1 nothing of the query remains, so the output must be the retrieved value
  // itself.
  const auto out = search(0, 1.0f);
  for (std::size_t t = 0; t < queries_->size(); ++t) {
    const auto nearest = brute_force(*values_, (*queries_)[t]).front();
    // Numbered as given, not as the file renumbered them: the value itself is what counts.
    expect_rows(out, t, (*values_)[nearest]);
  }
}

TEST_F(RetrievalBlend, TheMeanTakesNoMoreNeighboursThanTheCandidateList) {
  const auto out = search(1000, 1.0f);
  for (std::size_t t = 0; t < queries_->size(); ++t) {
    const auto found = index_->nearest(unit((*queries_)[t]));
    ASSERT_EQ(found.size(), 100u);
    // The mean covers the 100 candidates, not the 1000 asked for nor all 200 values. It reads
    // file_->values because `found` holds the file's numbers.
    expect_rows(out, t, mean_of(file_->values, found));
  }
}

TEST_F(RetrievalBlend, TheWeightIsClampedToZeroAndOne) {
  const auto one = search(4, 1.0f);
  const auto zero = search(4, 0.0f);
  // Compared exactly: a clamped weight is the same number as the limit, so the same arithmetic
  // runs.
  EXPECT_EQ(search(4, 1.5f), one);
  EXPECT_EQ(search(4, -0.2f), zero);
  const auto half = search(4, 0.5f);
  for (std::size_t t = 0; t < queries_->size(); ++t) {
    // A weight of 0 returns the query in its original length, although the neighbours are looked
    // up by direction.
    expect_rows(zero, t, (*queries_)[t]);
    std::vector<float> mid(kDim);
    for (std::size_t j = 0; j < kDim; ++j)
      mid[j] = 0.5f * (*queries_)[t][j] + 0.5f * one[t * kDim + j];
    expect_rows(half, t, mid);
    const auto truth = brute_force(*values_, (*queries_)[t]);
    // brute_force ranks `values_` here, so the mean is taken from `values_` too; the four
    // neighbours must be the true ones for the rows to match.
    expect_rows(one, t, mean_of(*values_, std::span(truth).first(4)));
  }
}

TEST(RetrievalIndexSearch, AZeroRowIsBlendedWithTheEntryPoint) {
  // Every distance of an unnormalised zero row is 1, so the lowest point number wins the tie.
  const auto values = random_vectors(50, 16, 5);
  const auto file = build_index(values, 20);
  const auto index = decoded(file);
  const std::vector<float> zero(16, 0.0f);
  const std::vector<std::int64_t> shape = {1, 1, 16};
  const auto out = index.search(shape, zero, 1, 0.5f);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The query contributes 0.5 × 0, leaving half of value 0, which belongs to the entry because
  // index_order puts it first.
  for (std::size_t j = 0; j < 16; ++j) EXPECT_FLOAT_EQ((*out)[j], 0.5f * file.values[0][j]);
}

TEST(RetrievalIndexSearch, FindsTheTrueNeighboursOfFiveThousandVectors) {
  const std::size_t dim = 32;
  const auto values = random_vectors(5000, dim, 21);
  const auto file = build_index(values, 64);
  const auto index = decoded(file);
  const auto queries = random_vectors(200, dim, 22);
  std::size_t hits = 0;
  for (const auto& q : queries) {
    // Ranked over the renumbered values, so that these numbers can be compared with the ones the
    // index returns.
    const auto truth = brute_force(file.values, q);
    auto found = index.nearest(unit(q));
    found.resize(std::min<std::size_t>(found.size(), 8));
    for (const auto p : found) {
      // Counts membership in the true first eight; the order among them does not matter.
      hits += std::find(truth.begin(), truth.begin() + 8, p) != truth.begin() + 8 ? 1 : 0;
    }
  }
  // The divisor is fixed at 8 × 200 = 1600, so a search that returns fewer than eight points loses
  // hits. A recall of 0.95 needs at least 1520.
  const double recall = static_cast<double>(hits) / (8.0 * static_cast<double>(queries.size()));
  EXPECT_GE(recall, 0.95);
}

}  // namespace
}  // namespace vornek::audio::vc::testing
