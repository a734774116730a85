#pragma once
// The Hub's model-information answer for a repository: the commit it describes and its file
// listing, each file's path and, where the Hub gives it, its size. The model manager tells from
// it what the repository holds and adds up the weight files' sizes; a back-end fetches the files
// of the commit. Everything else in the answer is skipped unread.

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
  std::optional<std::string> sha;    //!< the commit; none when absent or null

  //! Reads the answer's body (JSON text). `siblings` absent or [] is an empty listing, null is
  //! a failure. The array form is [siblings, sha], sha optional. Failures end with " at line L
  //! column C".
  static std::expected<HubModelInfo, codec::CodecError> from_slice(std::string_view body);
};

}  // namespace vornek::model_cache
