#pragma once
// Retrieval-index files for the tests and the benchmarks: graphs built with hnswlib (M 32, so 64
// at the bottom) and renumbered the way the index expects (by descending level, the entry first,
// so that the upper layers hold the first points), encoded in the index's layout.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "audio/vc/retrieval_index.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wcast-qual"
// hnswlib's SSE paths call _mm_prefetch with a hint that is a constant only once inlined, which
// an unoptimised build (the AddressSanitizer tests') refuses; its plain loops serve every build,
// so that the tests and the benchmarks build their graphs the same way.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>
#undef NO_MANUAL_VECTORIZATION
#pragma GCC diagnostic pop

namespace vornek::audio::vc::testing {

using Vectors = std::vector<std::vector<float>>;
using BottomList = std::array<std::uint32_t, kBottomDegree>;
using UpperList = std::array<std::uint32_t, kUpperDegree>;

//! The parts of an index file, in the order the file holds them.
struct IndexFile {
  std::uint64_t ef_search = 0;
  Vectors points;
  std::vector<BottomList> bottom;
  std::vector<std::vector<UpperList>> upper;
  Vectors values;
  std::uint64_t dim = 0;
};

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class T>
void put_raw(std::vector<std::uint8_t>& out, const T* data, std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + n * sizeof(T));
}

inline void put_vectors(std::vector<std::uint8_t>& out, const Vectors& vectors) {
  put_u64(out, vectors.size());
  for (const auto& v : vectors) {
    put_u64(out, v.size());
    put_raw(out, v.data(), v.size());
  }
}

inline std::vector<std::uint8_t> encode(const IndexFile& file) {
  std::vector<std::uint8_t> out;
  put_u64(out, file.ef_search);
  put_vectors(out, file.points);
  put_u64(out, file.bottom.size());
  for (const auto& list : file.bottom) put_raw(out, list.data(), list.size());
  put_u64(out, file.upper.size());
  for (const auto& layer : file.upper) {
    put_u64(out, layer.size());
    for (const auto& list : layer) put_raw(out, list.data(), list.size());
  }
  put_vectors(out, file.values);
  put_u64(out, file.dim);
  return out;
}

inline void write_index(const std::filesystem::path& path, const IndexFile& file) {
  const auto bytes = encode(file);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<float> unit(std::vector<float> v) {
  normalise(v);
  return v;
}

//! Gaussian vectors, each scaled by its own factor in [0.5, 3) so that values and their unit
//! points differ.
inline Vectors random_vectors(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss;
  std::uniform_real_distribution<float> scale(0.5f, 3.0f);
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const float s = scale(rng);
    for (float& x : v) x = s * gauss(rng);
  }
  return out;
}

//! Copies an hnswlib list's neighbours, renumbered, into a padded list.
template <class List>
List renumbered(const unsigned int* raw, const std::vector<std::uint32_t>& new_of) {
  List list;
  list.fill(kNoNeighbour);
  const auto count = *reinterpret_cast<const unsigned short*>(raw);
  for (std::size_t i = 0; i < count; ++i) list.at(i) = new_of[raw[1 + i]];
  return list;
}

//! Inserts every value's unit point, spread over `threads` threads, as hnswlib's own parallel
//! build does. Its nodes are locked one by one, but every insertion draws its level from one
//! generator that no lock guards: a build of several threads is for the benchmarks, whose
//! graphs need only the right distribution of levels; one thread gives the same graph always.
inline void insert_points(hnswlib::HierarchicalNSW<float>& graph, const Vectors& values,
                          std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < values.size(); i = next++) {
        graph.addPoint(unit(values[i]).data(), i);
      }
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      failure = std::current_exception();
    }
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  pool.clear();
  if (failure) std::rethrow_exception(failure);
}

//! hnswlib's graph (M 32, so 64 at the bottom) with the space it measures in, which it points
//! into.
struct HnswGraph {
  hnswlib::InnerProductSpace space;
  hnswlib::HierarchicalNSW<float> hnsw;
  HnswGraph(std::size_t dim, std::size_t capacity)
      : space(dim), hnsw(&space, capacity, kUpperDegree, 100, 7) {}
};

//! The graph of every value's unit point, labelled by the value's position.
inline std::unique_ptr<HnswGraph> build_graph(const Vectors& values, std::size_t threads = 1) {
  auto graph = std::make_unique<HnswGraph>(values.at(0).size(), values.size());
  insert_points(graph->hnsw, values, threads);
  return graph;
}

//! hnswlib's node numbers in the index's order: by descending level, the entry first.
inline std::vector<std::uint32_t> index_order(const HnswGraph& graph) {
  const auto& hnsw = graph.hnsw;
  const auto entry = static_cast<std::uint32_t>(hnsw.enterpoint_node_);
  std::vector<std::uint32_t> order(hnsw.cur_element_count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if ((a == entry) != (b == entry)) return a == entry;
    return hnsw.element_levels_[a] > hnsw.element_levels_[b];
  });
  return order;
}

//! The index file of `graph` over the `values` it was built from.
inline IndexFile index_file(const HnswGraph& graph, const Vectors& values,
                            std::size_t ef_search) {
  const auto& hnsw = graph.hnsw;
  const std::vector<std::uint32_t> order = index_order(graph);
  std::vector<std::uint32_t> new_of(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) new_of[order[i]] = i;

  IndexFile file;
  file.ef_search = ef_search;
  file.dim = values.at(0).size();
  file.upper.resize(static_cast<std::size_t>(hnsw.maxlevel_));
  for (const std::uint32_t old : order) {
    const auto label = hnsw.getExternalLabel(old);
    file.values.push_back(values[label]);
    file.points.push_back(unit(values[label]));
    file.bottom.push_back(renumbered<BottomList>(hnsw.get_linklist0(old), new_of));
    for (int level = 1; level <= hnsw.element_levels_[old]; ++level) {
      file.upper[level - 1].push_back(renumbered<UpperList>(hnsw.get_linklist(old, level), new_of));
    }
  }
  return file;
}

//! An index over `values` whose graph hnswlib builds, renumbered as the index expects.
inline IndexFile build_index(const Vectors& values, std::size_t ef_search,
                             std::size_t threads = 1) {
  return index_file(*build_graph(values, threads), values, ef_search);
}

}  // namespace vornek::audio::vc::testing
