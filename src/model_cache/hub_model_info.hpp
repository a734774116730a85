#pragma once
// The file listing in the Hub's model-information answer for a repository: each file's path and,
// where the Hub gives it, its size. The model manager tells from it what the repository holds
// and adds up the weight files' sizes. Everything else in the answer is skipped unread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"

namespace vornek::model_cache {

//! One file of the repository.
struct HubSibling {
  std::string rfilename;                //!< the path within the repository
  std::optional<std::uint64_t> size{};  //!< bytes; none when the Hub gives no size (0 is a size)

  friend bool operator==(const HubSibling&, const HubSibling&) = default;
};

struct HubModelInfo {
  std::vector<HubSibling> siblings;  //!< in the answer's order; empty when it lists none

  //! Reads the answer's body (JSON text). `siblings` absent or [] is an empty listing, null is
  //! a failure. Failures end with " at line L column C".
  static std::expected<HubModelInfo, codec::CodecError> from_slice(std::string_view body);
};

}  // namespace vornek::model_cache
