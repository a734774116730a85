#pragma once
// The two tables of the Ziggurat normal generator (256 layers): the layer edges X and the
// density at each edge F. They fix every normal the seeded stream yields, so they are computed
// in one fixed order of double operations (and three entries pinned to their exact values).

#include <array>

namespace vornek::memory::zarn {

//! The right edge of the base layer; beyond it lies the tail.
inline constexpr double kZigguratR = 3.6541528853610088;
//! The area of each layer.
inline constexpr double kZigguratV = 0.00492867323399;

struct ZigguratTables {
  std::array<double, 257> x;  //!< layer edges, x[0] the base layer's pseudo-edge, x[256] = 0
  std::array<double, 257> f;  //!< exp(-x²/2) at each edge, f[256] = 1
};

//! The tables, computed on first use and shared read-only.
const ZigguratTables& ziggurat_tables();

}  // namespace vornek::memory::zarn
