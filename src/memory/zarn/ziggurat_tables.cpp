#include "memory/zarn/ziggurat_tables.hpp"

#include <cmath>

namespace vornek::memory::zarn {

namespace {

ZigguratTables compute_ziggurat_tables() {
  ZigguratTables tables{};
  auto& x = tables.x;
  auto& f = tables.f;
  const double r = kZigguratR;
  const double v = kZigguratV;
  x[0] = v / std::exp(-r * r / 2);
  x[1] = r;
  for (std::size_t i = 2; i < 256; ++i)
    x[i] = std::sqrt(-2 * std::log(v / x[i - 1] + std::exp(-x[i - 1] * x[i - 1] / 2)));
  x[256] = 0;
  for (std::size_t i = 0; i < 256; ++i) f[i] = std::exp(-x[i] * x[i] / 2);
  // Three entries are one unit in the last place away from the formula: stored fingerprints
  // were drawn with these exact values.
  f[0] = 0.000477467764586655;
  f[3] = 0.004037972593371872;
  f[94] = 0.2064054063986793;
  f[256] = 1;
  return tables;
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = compute_ziggurat_tables();
  return tables;
}

}  // namespace vornek::memory::zarn
