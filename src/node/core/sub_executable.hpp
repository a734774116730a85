#pragma once
// `SubExecutable`: the base class through which JavaScript supplies what a sub-pipeline step
// runs. A subclass implements `async execute(input)`; the base constructor turns that method
// into an engine executable, shared by the object and every step built from it.

#include <memory>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::core {
class SubExecutable;
}

namespace vornek::node::workflow_state {

struct JsSubExecutable {
  static constexpr std::string_view kJsName = "SubExecutable";
  static constexpr std::string_view kNativePath =
      "vornek_node::core::sub_executable::JsSubExecutable";
  std::shared_ptr<const core::SubExecutable> executable;  //!< fixed at construction
};

//! The executable of a `SubExecutable` argument; "Failed to recover `JsSubExecutable` type from
//! napi value" for any other value (JavaScript thread).
napi::Result<std::shared_ptr<const core::SubExecutable>> sub_executable_of(napi_env env,
                                                                           napi_value value);

//! Commits the member block of `SubExecutable`.
void commit_sub_executable_members();

}  // namespace vornek::node::workflow_state
