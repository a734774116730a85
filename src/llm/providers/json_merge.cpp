#include "llm/providers/json_merge.hpp"

#include <nlohmann/json.hpp>

namespace vornek::llm {

void merge_json_object(codec::JsonValue& target, const codec::JsonValue& source) {
  if (!target.is_object() || !source.is_object()) return;
  // emplace leaves a member that is already there alone. Merging an object into itself adds
  // nothing, so the loop never sees the map it reads from change.
  for (const auto& [key, value] : source.items()) target.emplace(key, value);
}

}  // namespace vornek::llm
