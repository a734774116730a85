#include "node/content/js_byte_stream.hpp"

namespace vornek::node::content_area {

napi::Result<napi_value> create_js_async_iterator(napi_env, llm::ContentStream) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

napi::Result<llm::ContentStream> content_stream_from_js_async_iterable(napi_env, napi_value) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

}  // namespace vornek::node::content_area
