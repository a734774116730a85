#pragma once
// RetrievalIndex: the stored content vectors of a target voice with the navigable small-world
// graph over them ("index.bin"), and the search that pulls each source frame towards the mean of
// its nearest stored vectors. The graph is read as the file lays it out and never rebuilt, so the
// search walks exactly the lists the file holds; the loader therefore refuses any file whose
// parts disagree (a neighbour past the points, values that are not one per point, a vector of
// another length than the index's dimension), so that no search can read outside them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio/vc/retrieval_error.hpp"

namespace vornek::audio::vc {

template <class T>
using RetrievalResult = std::expected<T, RetrievalError>;

//! Marks an unused slot of a neighbour list; a list ends at its first one.
inline constexpr std::uint32_t kNoNeighbour = 0xFFFFFFFFu;
//! Slots of every bottom-layer list and of every upper-layer list.
inline constexpr std::size_t kBottomDegree = 64;
inline constexpr std::size_t kUpperDegree = 32;

class RetrievalIndex {
 public:
  //! Reads "index.bin" at `path`. Opening fails with the Io kind; every short read, count that
  //! the bytes left cannot hold, or disagreement between the file's parts with Serialization.
  static RetrievalResult<RetrievalIndex> load(const std::string& path);
  //! The same reading over bytes already in memory.
  static RetrievalResult<RetrievalIndex> decode(std::span<const std::uint8_t> bytes);

  //! Pulls each row of a (1, T, D) query held on the host as 32-bit floats (`shape` its
  //! dimensions, `rows` its T × D values) towards the mean of the values of its `top_k` nearest
  //! points (0 takes 1), by `blend` clamped to [0, 1]; returns the T × D values of the result.
  //! The caller moves a tensor of another type or device to and from this form.
  RetrievalResult<std::vector<float>> search(std::span<const std::int64_t> shape,
                                             std::span<const float> rows, std::size_t top_k,
                                             float blend) const;

  //! The graph's nearest points to `unit_query` (already of unit length), at most the candidate
  //! list's size, nearest first and the lower point number first among equals.
  std::vector<std::uint32_t> nearest(std::span<const float> unit_query) const;

  std::size_t ef_search() const noexcept { return ef_search_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t point_count() const noexcept { return point_count_; }
  //! One value per point: the loader refuses any other count.
  std::size_t value_count() const noexcept { return point_count_; }

 private:
  template <class Source>
  friend class IndexReader;

  struct Candidate {
    float distance;
    std::uint32_t point;
    auto operator<=>(const Candidate&) const = default;
  };

  std::span<const float> point(std::uint32_t number) const;
  std::span<const float> value(std::uint32_t number) const;
  std::span<const std::uint32_t> neighbours(std::size_t layer, std::uint32_t node) const;
  float distance(std::span<const float> unit_query, std::uint32_t number) const;
  std::uint32_t greedy_descent(std::span<const float> unit_query) const;
  std::vector<Candidate> bottom_search(std::span<const float> unit_query, std::uint32_t entry,
                                       std::vector<std::uint32_t>& visited,
                                       std::uint32_t& epoch) const;
  void blend_row(std::span<const float> query_row, std::span<float> out, std::size_t k, float r,
                 std::vector<std::uint32_t>& visited, std::uint32_t& epoch) const;

  std::size_t ef_search_ = 0;  //!< already capped at the point count
  std::size_t dim_ = 0;
  std::size_t point_count_ = 0;
  std::vector<float> points_;  //!< point_count_ × dim_, unit length
  std::vector<float> values_;  //!< point_count_ × dim_, as stored before normalisation
  //! Layer 0 first, then the upper layers bottom up: each node's lists of its layer's degree.
  std::vector<std::vector<std::uint32_t>> layers_;
};

//! `values` scaled to unit length in single precision; a vector whose norm is at most the
//! single-precision epsilon is left as it is.
void normalise(std::span<float> values);

}  // namespace vornek::audio::vc
