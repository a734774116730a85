#pragma once
// Header lists as requests and responses carry them: (name, value) pairs in wire order, a name
// as often as it occurs.

#include <string>
#include <utility>
#include <vector>

namespace vornek::llm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

}  // namespace vornek::llm
