/*
 * Builds the sentence for a ControlPlaneError by visiting the variant it holds. The visitor has
 * one lambda per alternative and no catch-all, so an alternative added to Data does not compile
 * until it has a sentence here. Nested errors supply their own text behind a fixed prefix.
 */
#include "controlplane/control_plane_error.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace vornek::controlplane {

namespace {

// ["a", "b"]: each tag quoted with its quotes and backslashes escaped.
std::string tag_list(const std::vector<std::string>& tags) {
  // The bracket is written before the loop, so an empty list comes out as [] rather than as
  // nothing.
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::quote_text(tags[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string ControlPlaneError::message() const {
  return std::visit(
      common::Overloaded{
          [](const Encode& e) {
            return fmt::format("compact encoding failed: {}",
                               codec::CompactError::description(e.fault));
          },
          [](const Json& e) { return "json encoding failed: " + e.error.message(); },
          [](const Transport& e) { return "gRPC transport error: " + e.text; },
          [](const EnvelopeVersion& e) {
            // Nothing here compares the two numbers: whoever builds the error has already found
            // got to exceed supported.
            return fmt::format("envelope version {} is newer than supported {}", e.got,
                               e.supported);
          },
          [](const Tls& e) { return "TLS configuration error: " + e.text; },
          [](const Unauthenticated& e) { return "unauthenticated: " + e.text; },
          [](const NoMatchingWorker& e) {
            return fmt::format("no worker matches capability `{}` (required tags: {})",
                               e.capability, tag_list(e.required_tags));
          },
          [](const MissingVramHint&) {
            // std::visit needs one return type from all the lambdas; left as a bare literal, this
            // one would return const char* and the call would not compile.
            return std::string(
                "VramBudget worker requires a `resource_hint.vram_mb` estimate on every "
                "assignment");
          },
          [](const UnknownRun& e) {
            return fmt::format("unknown run id `{}`", e.run_id.to_string());
          },
          [](const UnknownWorker& e) { return fmt::format("unknown worker `{}`", e.node_id); },
          [](const Workflow& e) { return "workflow error: " + e.error.message(); },
          [](const Rpc& e) {
            return fmt::format("model rpc error (code {}): {}", e.code, e.message);
          },
      },
      data_);
}

}  // namespace vornek::controlplane
