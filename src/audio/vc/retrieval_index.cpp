/*
 * Reads a layered neighbour graph over stored vectors, from memory or a file, and uses it to pull
 * query rows towards the values of their approximate nearest points. decode and load both go
 * through IndexReader, whose checks on counts, lengths and neighbour numbers let the search slice
 * its arrays without checking again. For each row, greedy_descent finds an entry point through the
 * upper layers, bottom_search widens from there in layer 0, and blend_row mixes in the mean of the
 * values found. The rows of one search share a visited array and an epoch counter, which must be
 * passed on together.
 */
#include "audio/vc/retrieval_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/try.hpp"

namespace vornek::audio::vc {

namespace {

static_assert(std::endian::native == std::endian::little,
              "index files are little-endian and read in place");

//! The bytes of a file in memory.
class MemorySource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // All or nothing: when too few bytes remain, nothing is copied or consumed.
  bool read(std::span<std::uint8_t> out) {
    if (out.size() > bytes_.size()) return false;
    // An empty vector's room may be a null pointer, which memcpy must not be given.
    if (out.empty()) return true;
    std::memcpy(out.data(), bytes_.data(), out.size());
    bytes_ = bytes_.subspan(out.size());
    return true;
  }
  std::uint64_t left() const noexcept { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

//! An open file read through a buffer of 8 KiB; what is left is judged by the size the file
//! had when opened, so that a claimed count is checked before anything is allocated for it.
class FileSource {
 public:
  FileSource(common::BlockingFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  // One request may span several refills: 10000 bytes from a fresh source take 8192 and then 1808
  // when each refill is full. When this returns false, part of `out` may already be overwritten.
  bool read(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      if (start_ == end_ && !refill()) return false;
      const std::size_t n = std::min(out.size(), end_ - start_);
      std::memcpy(out.data(), buffer_.data() + start_, n);
      start_ += n;
      consumed_ += n;
      out = out.subspan(n);
    }
    return true;
  }
  // A file that grew after it was opened can be read past its recorded size; the comparison keeps
  // the unsigned difference from wrapping.
  std::uint64_t left() const noexcept { return consumed_ < size_ ? size_ - consumed_ : 0; }
  const std::string& failure() const noexcept { return failure_; }

 private:
  // False means a failed read or the end of the file; only the failed read sets failure_, which is
  // how the reader tells them apart.
  bool refill() {
    auto got = file_.read_some(buffer_);
    if (!got) {
      failure_ = got.error().numbered();
      return false;
    }
    start_ = 0;
    end_ = *got;
    return end_ > 0;
  }
  common::BlockingFile file_;
  std::uint64_t size_;
  std::uint64_t consumed_ = 0;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string failure_;
};

// Lets a read fill the items in place, so T must be a plain number type whose memory layout is
// that of the file.
template <class T>
std::span<std::uint8_t> bytes_of(std::span<T> items) {
  return {reinterpret_cast<std::uint8_t*>(items.data()), items.size_bytes()};
}

RetrievalError malformed(std::string text) {
  return RetrievalError::serialization(std::move(text));
}

}  // namespace

//! Reads the fields in file order from a source of either kind and checks that they agree.
template <class Source>
class IndexReader {
 public:
  explicit IndexReader(Source& source) : source_(source) {}

  // The order of these reads is the file format: the search width, the points, the layer-0 lists,
  // the upper layers, the values and last the dimension. Moving one read would misread everything
  // after it.
  RetrievalResult<RetrievalIndex> read() {
    RetrievalIndex index;
    VORNEK_TRY_VALUE(ef_search, u64());
    VORNEK_TRY_VALUE(points, vectors("point", index.points_));
    index.point_count_ = *points;
    // A search cannot keep more points than exist, so a stored width of 100 over 40 points becomes
    // 40. The minimum is taken in 64 bits, before the value is narrowed.
    index.ef_search_ = static_cast<std::size_t>(std::min<std::uint64_t>(*ef_search, *points));
    VORNEK_TRY_VALUE(bottom, lists(kBottomDegree, "layer-0 list"));
    if (*bottom != index.point_count_) {
      return std::unexpected(
          malformed(fmt::format("{} layer-0 lists for {} points", *bottom, index.point_count_)));
    }
    // layer_ may be left in any state by the move, because the next call of lists assigns it
    // afresh.
    index.layers_.push_back(std::move(layer_));
    // An upper layer takes at least 8 bytes, those of its own node count.
    VORNEK_TRY_VALUE(upper, count(8, "upper layer"));
    std::uint64_t below = index.point_count_;
    for (std::uint64_t layer = 1; layer <= *upper; ++layer) {
      VORNEK_TRY_VALUE(nodes, lists(kUpperDegree, "upper-layer node"));
      // Each upper layer holds the first points of the one below, the entry point 0 among them.
      if (*nodes == 0 || *nodes > below) {
        return std::unexpected(malformed(
            fmt::format("layer {} holds {} nodes over {} below it", layer, *nodes, below)));
      }
      // Sizes can only stay or shrink going up: over 1000 points, layers of 60 and then 4 nodes
      // pass, while 4 and then 60 are refused.
      below = *nodes;
      index.layers_.push_back(std::move(layer_));
    }
    VORNEK_TRY_VALUE(values, vectors("value", index.values_));
    VORNEK_TRY_VALUE(dim, u64());
    if (*values != index.point_count_) {
      return std::unexpected(
          malformed(fmt::format("{} values for {} points", *values, index.point_count_)));
    }
    // With no vectors in the file there is no first length to compare, and the stated dimension is
    // taken as it is.
    if (first_length_ && *first_length_ != *dim) {
      return std::unexpected(malformed(
          fmt::format("vectors of length {} in an index of dimension {}", *first_length_, *dim)));
    }
    // From here points_ and values_ each hold point_count_ × dim_ floats, which point() and
    // value() rely on when they slice.
    index.dim_ = static_cast<std::size_t>(*dim);
    if (auto done = check_neighbours(index); !done) return std::unexpected(std::move(done.error()));
    return index;
  }

 private:
  // The failure test is compiled only for a source that has failure(), which is the file one. A
  // read error in mid-file therefore comes out as Serialization with the I/O text, not as Io.
  RetrievalResult<void> fill(std::span<std::uint8_t> out) {
    if (source_.read(out)) return {};
    if constexpr (requires { source_.failure(); }) {
      if (!source_.failure().empty()) return std::unexpected(malformed(source_.failure()));
    }
    return std::unexpected(malformed("unexpected end of file"));
  }

  RetrievalResult<std::uint64_t> u64() {
    std::uint64_t value = 0;
    if (auto done = fill(bytes_of(std::span(&value, 1))); !done)
      return std::unexpected(std::move(done.error()));
    return value;
  }

  //! A count of items of at least `item_bytes` each, refused when the bytes left cannot hold
  //! them: a claimed length never sizes an allocation beyond the file.
  RetrievalResult<std::uint64_t> count(std::uint64_t item_bytes, const char* what) {
    VORNEK_TRY_VALUE(n, u64());
    // Dividing the bytes left avoids multiplying an unchecked count, which could overflow. With
    // 100 bytes left and 8 per item, 12 passes and 13 is refused.
    if (*n > source_.left() / item_bytes) {
      return std::unexpected(malformed(
          fmt::format("{} count {} exceeds the {} bytes left", what, *n, source_.left())));
    }
    return *n;
  }

  //! A count of vectors, each with its own length, all of which must be the same; appended to
  //! `out` end to end.
  RetrievalResult<std::uint64_t> vectors(const char* what, std::vector<float>& out) {
    // Each vector brings an 8-byte length and then 4 bytes per element, so 8 is the least a vector
    // can take.
    VORNEK_TRY_VALUE(n, count(8, what));
    for (std::uint64_t i = 0; i < *n; ++i) {
      VORNEK_TRY_VALUE(length, count(4, "vector length"));
      // The first length outlives this call, so the values are held to the length of the points as
      // well.
      if (first_length_ && *first_length_ != *length) {
        return std::unexpected(malformed(
            fmt::format("{} {} has length {}, the first {}", what, i, *length, *first_length_)));
      }
      first_length_ = *length;
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(*length));
      if (auto done = fill(bytes_of(std::span(out).subspan(at))); !done)
        return std::unexpected(std::move(done.error()));
    }
    return *n;
  }

  //! A count of neighbour lists of `degree` slots each, left in layer_.
  RetrievalResult<std::uint64_t> lists(std::size_t degree, const char* what) {
    VORNEK_TRY_VALUE(n, count(degree * 4, what));
    // The product cannot overflow: count has just shown that n lists of degree slots, 4 bytes
    // each, fit in the bytes left.
    layer_.assign(static_cast<std::size_t>(*n) * degree, 0);
    if (auto done = fill(bytes_of(std::span(layer_))); !done)
      return std::unexpected(std::move(done.error()));
    return *n;
  }

  //! Every neighbour of a layer must be a node of that layer.
  static RetrievalResult<void> check_neighbours(const RetrievalIndex& index) {
    for (std::size_t layer = 0; layer < index.layers_.size(); ++layer) {
      const std::size_t degree = layer == 0 ? kBottomDegree : kUpperDegree;
      const std::size_t nodes = index.layers_[layer].size() / degree;
      for (const std::uint32_t neighbour : index.layers_[layer]) {
        // One test covers two uses of the number: as a node in this layer's lists and as a point
        // in points_. The second holds because no layer has more nodes than there are points.
        if (neighbour != kNoNeighbour && neighbour >= nodes) {
          return std::unexpected(malformed(
              fmt::format("neighbour {} in layer {} of {} nodes", neighbour, layer, nodes)));
        }
      }
    }
    return {};
  }

  Source& source_;
  std::optional<std::uint64_t> first_length_;
  std::vector<std::uint32_t> layer_;
};

RetrievalResult<RetrievalIndex> RetrievalIndex::decode(std::span<const std::uint8_t> bytes) {
  MemorySource source(bytes);
  return IndexReader<MemorySource>(source).read();
}

RetrievalResult<RetrievalIndex> RetrievalIndex::load(const std::string& path) {
  auto file = common::BlockingFile::open_read(path);
  if (!file) return std::unexpected(RetrievalError::io(file.error()));
  struct stat status {};
  // The size is asked of the open descriptor, not the path, so it belongs to the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(file->fd(), &status) != 0) {
    return std::unexpected(RetrievalError::io(common::last_file_error()));
  }
  FileSource source(std::move(*file), static_cast<std::uint64_t>(status.st_size));
  return IndexReader<FileSource>(source).read();
}

// Scales to unit length: (3, 4) has norm 5 and becomes (0.6, 0.8). A norm near zero would blow up
// the scale, so such values stay as they are; the negated test also catches a NaN norm.
void normalise(std::span<float> values) {
  float squares = 0.0f;
  for (const float v : values) squares += v * v;
  const float norm = std::sqrt(squares);
  if (!(norm > std::numeric_limits<float>::epsilon())) return;
  const float scale = 1.0f / norm;
  for (float& v : values) v *= scale;
}

// The number is widened before the multiplication, so the offset is not computed in 32 bits.
std::span<const float> RetrievalIndex::point(std::uint32_t number) const {
  return std::span(points_).subspan(std::size_t{number} * dim_, dim_);
}

std::span<const float> RetrievalIndex::value(std::uint32_t number) const {
  return std::span(values_).subspan(std::size_t{number} * dim_, dim_);
}

// Each node owns a fixed run of slots, and its list ends at the first kNoNeighbour; slots after
// that are ignored. The node must belong to the layer, or the slice would lie outside it.
std::span<const std::uint32_t> RetrievalIndex::neighbours(std::size_t layer,
                                                          std::uint32_t node) const {
  const std::size_t degree = layer == 0 ? kBottomDegree : kUpperDegree;
  const auto slots = std::span(layers_[layer]).subspan(std::size_t{node} * degree, degree);
  const auto end = std::find(slots.begin(), slots.end(), kNoNeighbour);
  return slots.first(static_cast<std::size_t>(end - slots.begin()));
}

// With unit vectors on both sides this is the cosine distance: a dot product of 0.8 gives 0.2.
// Rounding can lift the product just above 1, hence the floor at 0. A NaN product also gives 0,
// since std::max keeps its first argument, so no NaN reaches the ordering of candidates.
float RetrievalIndex::distance(std::span<const float> unit_query, std::uint32_t number) const {
  const auto p = point(number);
  const std::size_t n = std::min(unit_query.size(), p.size());
  float dot = 0.0f;
  for (std::size_t j = 0; j < n; ++j) dot += unit_query[j] * p[j];
  return std::max(0.0f, 1.0f - dot);
}

// Starts at point 0, which every upper layer contains, and carries the best point of each layer
// down to the next. The index must not be empty; the callers see to that. With layer 0 alone the
// loop is skipped and 0 is the entry. Each move goes to a strictly smaller candidate, so the walk
// cannot circle.
std::uint32_t RetrievalIndex::greedy_descent(std::span<const float> unit_query) const {
  Candidate current{distance(unit_query, 0), 0};
  for (std::size_t layer = layers_.size() - 1; layer >= 1; --layer) {
    for (bool moved = true; moved;) {
      moved = false;
      // The list is fixed when the loop starts, so after a move the old node's neighbours are
      // still scanned to the end; the new node's follow in the next round.
      for (const std::uint32_t neighbour : neighbours(layer, current.point)) {
        const Candidate next{distance(unit_query, neighbour), neighbour};
        if (next < current) {
          current = next;
          moved = true;
        }
      }
    }
  }
  return current.point;
}

std::vector<RetrievalIndex::Candidate> RetrievalIndex::bottom_search(
    std::span<const float> unit_query, std::uint32_t entry, std::vector<std::uint32_t>& visited,
    std::uint32_t& epoch) const {
  if (ef_search_ == 0) return {};
  // A mark equal to the epoch means seen in this search, so raising the epoch forgets earlier
  // marks without clearing the array. Only when the counter wraps to 0 must the array be cleared,
  // or old marks could match again.
  if (++epoch == 0) {
    std::fill(visited.begin(), visited.end(), 0);
    epoch = 1;
  }
  // `best` keeps the ef nearest so far, farthest on top; `frontier` the nodes still to expand,
  // nearest on top.
  std::priority_queue<Candidate> best;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> frontier;
  const Candidate start{distance(unit_query, entry), entry};
  visited[entry] = epoch;
  best.push(start);
  frontier.push(start);
  while (!frontier.empty()) {
    const Candidate nearest = frontier.top();
    // Once the set is full and even its farthest member beats the nearest open node, the search
    // ends. While the set is not full it goes on, however far the nodes are.
    if (best.size() == ef_search_ && best.top() < nearest) break;
    frontier.pop();
    for (const std::uint32_t neighbour : neighbours(0, nearest.point)) {
      if (visited[neighbour] == epoch) continue;
      visited[neighbour] = epoch;
      const Candidate next{distance(unit_query, neighbour), neighbour};
      // Pushing first and then dropping the farthest keeps the set at its limit: with a limit of 2
      // and distances 0.1 and 0.4 held, 0.3 goes in and 0.4 falls out.
      if (best.size() < ef_search_ || next < best.top()) {
        frontier.push(next);
        best.push(next);
        if (best.size() > ef_search_) best.pop();
      }
    }
  }
  std::vector<Candidate> found(best.size());
  // The queue gives up its farthest first, so filling from the back leaves the nearest in front.
  // blend_row depends on that order when it takes the first k.
  for (auto slot = found.rbegin(); slot != found.rend(); ++slot) {
    *slot = best.top();
    best.pop();
  }
  return found;
}

// Gives point numbers, nearest first, at most ef_search_ of them. The query must already have unit
// length, as it is not scaled here.
std::vector<std::uint32_t> RetrievalIndex::nearest(std::span<const float> unit_query) const {
  if (point_count_ == 0) return {};
  std::vector<std::uint32_t> visited(point_count_, 0);
  std::uint32_t epoch = 0;
  std::vector<std::uint32_t> numbers;
  for (const Candidate& c : bottom_search(unit_query, greedy_descent(unit_query), visited, epoch)) {
    numbers.push_back(c.point);
  }
  return numbers;
}

void RetrievalIndex::blend_row(std::span<const float> query_row, std::span<float> out,
                               std::size_t k, float r, std::vector<std::uint32_t>& visited,
                               std::uint32_t& epoch) const {
  // Only a copy is normalised, for the search; the blend below uses the row at its own scale.
  std::vector<float> unit(query_row.begin(), query_row.end());
  normalise(unit);
  const auto found = bottom_search(unit, greedy_descent(unit), visited, epoch);
  const std::size_t count = std::min(k, found.size());
  // Nothing is found when the search width is 0; the row then passes through unchanged, and the
  // division by the count is avoided.
  if (count == 0) {
    std::copy(query_row.begin(), query_row.end(), out.begin());
    return;
  }
  std::vector<float> mean(query_row.size(), 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = value(found[i].point);
    for (std::size_t j = 0; j < std::min(v.size(), mean.size()); ++j) mean[j] += v[j];
  }
  const float share = static_cast<float>(count);
  for (std::size_t j = 0; j < out.size(); ++j) {
    // With r = 0.75, a query value of 2 and three neighbours summing to 12, the mean is 4 and the
    // result 0.25 × 2 + 0.75 × 4 = 3.5.
    out[j] = (1.0f - r) * query_row[j] + r * (mean[j] / share);
  }
}

RetrievalResult<std::vector<float>> RetrievalIndex::search(std::span<const std::int64_t> shape,
                                                           std::span<const float> rows,
                                                           std::size_t top_k, float blend) const {
  if (point_count_ == 0) return std::unexpected(RetrievalError::empty());
  if (shape.size() != 3 || shape[0] != 1) {
    return std::unexpected(RetrievalError::build(
        fmt::format("expected (1, n_frames, hidden_dim) query tensor, got shape [{}]",
                    fmt::join(shape, ", "))));
  }
  if (shape[2] < 0 || static_cast<std::uint64_t>(shape[2]) != dim_) {
    return std::unexpected(RetrievalError::build(
        fmt::format("query hidden_dim {} != index hidden_dim {}", shape[2], dim_)));
  }
  // The sign is tested before the cast, because a negative size would turn into a huge unsigned
  // one. The match with rows.size() is what keeps the row slices below in range.
  if (shape[1] < 0 || static_cast<std::uint64_t>(shape[1]) * dim_ != rows.size()) {
    return std::unexpected(RetrievalError::tensor(fmt::format(
        "query holds {} values for its shape [{}]", rows.size(), fmt::join(shape, ", "))));
  }
  std::vector<float> out(rows.size());
  // A query of no frames is valid and gives an empty result, not an error.
  if (shape[1] == 0) return out;
  // Asking for 0 neighbours means 1, and asking for more than the index holds means all of them;
  // blend_row lowers this further when the search finds fewer.
  const std::size_t k = top_k == 0 ? 1 : std::min(top_k, point_count_);
  // Written so that a NaN weight takes the source unchanged, as a negative one does.
  const float r = blend >= 1.0f ? 1.0f : (blend > 0.0f ? blend : 0.0f);
  // One array of marks serves all the rows. It starts at 0 and the first search raises the epoch
  // to 1, so no point counts as seen at the outset.
  std::vector<std::uint32_t> visited(point_count_, 0);
  std::uint32_t epoch = 0;
  for (std::size_t t = 0; t < static_cast<std::size_t>(shape[1]); ++t) {
    blend_row(rows.subspan(t * dim_, dim_), std::span(out).subspan(t * dim_, dim_), k, r, visited,
              epoch);
  }
  return out;
}

}  // namespace vornek::audio::vc
