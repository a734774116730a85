#pragma once
// Usage metering from JavaScript: the emitters `UsageEmitter` (events to a callback) and
// `NoopUsageEmitter` (events dropped), and `UsageRecordingModel` and
// `UsageRecordingEmbeddingModel`, which meter the calls of a `Model` or an `EmbeddingModel` that
// holds a native provider.

#include <memory>
#include <string_view>

namespace vornek::llm {
class EmbeddingModel;
}

namespace vornek::node::types {

//! The native value of a `UsageRecordingEmbeddingModel`: the metering wrapper, held as the
//! embedding model it is, for whatever takes a native embedding model from it.
struct JsUsageRecordingEmbeddingModel {
  static constexpr std::string_view kJsName = "UsageRecordingEmbeddingModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::types::usage_recording::JsUsageRecordingEmbeddingModel";
  std::shared_ptr<llm::EmbeddingModel> model;
};

//! Declares `UsageEmitter`, `NoopUsageEmitter` and `UsageRecordingModel`, commits their blocks,
//! then declares `UsageRecordingEmbeddingModel` and commits its block.
void register_usage_recording();

}  // namespace vornek::node::types
