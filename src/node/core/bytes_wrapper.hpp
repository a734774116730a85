#pragma once
// `BytesWrapper`: a private copy of the bytes of a Buffer.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vornek::node::workflow_state {

struct JsBytesWrapper {
  static constexpr std::string_view kJsName = "BytesWrapper";
  static constexpr std::string_view kNativePath = "vornek_node::core::value::JsBytesWrapper";
  std::vector<std::uint8_t> bytes;
};

//! Commits the member block of `BytesWrapper`.
void commit_bytes_wrapper_members();

}  // namespace vornek::node::workflow_state
