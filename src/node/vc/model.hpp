#pragma once
// `VcModel`: the same voice conversion as `RvcBackend`, held behind the voice-conversion
// interface; `rvc`, the one factory, builds a back-end of its own with the options' settings.

#include <memory>
#include <string>
#include <string_view>

#include "node/vc/vc_call.hpp"

namespace vornek::node::vc {

struct JsVcModel {
  static constexpr std::string_view kJsName = "VcModel";
  static constexpr std::string_view kNativePath = "vornek_node::vc::model::JsVcModel";
  std::string model_id;     //!< "rvc"
  VcBackendHandle backend;  //!< the only holder outside running calls
};

void declare_vc_model_class();
void register_vc_model_members();

}  // namespace vornek::node::vc
