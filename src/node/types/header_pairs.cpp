#include "node/types/header_pairs.hpp"

#include <utility>

#include "napi/values/object.hpp"

namespace vornek::node::types {

llm::HttpHeaders pairs_from_text_lists(std::vector<std::vector<std::string>> lists) {
  llm::HttpHeaders pairs;
  pairs.reserve(lists.size());
  for (auto& list : lists) {
    if (list.size() < 2) continue;
    pairs.emplace_back(std::move(list[0]), std::move(list[1]));
  }
  return pairs;
}

napi::Result<napi_value> text_lists_from_pairs(napi_env env, const llm::HttpHeaders& pairs) {
  std::vector<std::vector<std::string>> lists;
  lists.reserve(pairs.size());
  for (const auto& [name, value] : pairs) lists.push_back({name, value});
  return napi::to_napi(env, std::move(lists));
}

}  // namespace vornek::node::types
