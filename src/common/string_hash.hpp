#pragma once
// The hash of the tables keyed by std::string that are searched with a view: std::string and
// std::string_view hash alike, so a look-up makes no string of its key. For keys that come from
// outside, which need a keyed hash, see sip_hash.hpp.

#include <cstddef>
#include <functional>
#include <string_view>

namespace vornek::common {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace vornek::common
