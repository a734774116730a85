#pragma once
// `ModelClient`: a remote model server reached over gRPC. The static `connect` and
// `connectWithTls` resolve with an instance once the channel is connected; its methods are the
// server's calls, each taking the request as JSON with the records' own field names
// (controlplane/model_server/records_json.hpp) and answering with a plain object, or, for
// `streamComplete` and `fetchBlob`, an async iterator that opens its stream on the first next().

#include <memory>
#include <string_view>

namespace vornek::controlplane::model_server {
class ModelClient;
}

namespace vornek::node::controlplane {

struct JsModelClient {
  static constexpr std::string_view kJsName = "ModelClient";
  static constexpr std::string_view kNativePath =
      "vornek_node::controlplane::model_client::JsModelClient";
  std::shared_ptr<vornek::controlplane::model_server::ModelClient> client;
};

//! Declares `ModelClient` and commits its member block.
void register_model_client();

}  // namespace vornek::node::controlplane
