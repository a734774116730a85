#pragma once
// `RvcBackend`: the retrieval-based voice conversion in JavaScript. `create` builds a back-end of
// its own with the options' settings; nothing loads until the first call needs it.

#include <memory>
#include <string>
#include <string_view>

#include "node/vc/vc_call.hpp"

namespace vornek::node::vc {

struct JsRvcBackend {
  static constexpr std::string_view kJsName = "RvcBackend";
  static constexpr std::string_view kNativePath = "vornek_node::vc::rvc::JsRvcBackend";
  std::string model_id;  //!< "rvc"
  std::shared_ptr<audio::vc::RvcBackend> backend;
};

void declare_rvc_backend_class();
void register_rvc_backend_members();

}  // namespace vornek::node::vc
