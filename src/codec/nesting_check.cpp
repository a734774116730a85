#include "codec/nesting_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace vornek::codec {

std::size_t nesting_of(const JsonValue& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  std::vector<std::pair<const JsonValue*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *v) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

void NestingCheck::record_fault(std::string_view where, std::size_t levels) {
  fault_ = fmt::format("{} nests {} levels deep, more than the {} levels {} accepts", where, levels,
                       limit_, reader_);
}

}  // namespace vornek::codec
