#pragma once
// ControlPlaneError: every failure of the control-plane library (connecting, the worker session,
// its configuration and reconnection, the model-server client) as one value with a fixed
// sentence per variant. JavaScript picks the class tag of its message by the variant's index, so
// the order of the variants is part of the contract: never reorder, insert or remove one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/compact_reader.hpp"
#include "codec/error.hpp"
#include "common/uuid.hpp"
#include "core/workflow_error.hpp"

namespace vornek::controlplane {

class ControlPlaneError {
 public:
  struct Encode {
    codec::CompactError::Kind fault;  //!< shown by its fixed description
  };
  struct Json {
    codec::CodecError error;  //!< its message carries line and column when it has them
  };
  struct Transport {
    std::string text;
  };
  struct EnvelopeVersion {
    std::uint32_t got;
    std::uint32_t supported;
  };
  struct Tls {
    std::string text;
  };
  struct Unauthenticated {
    std::string text;
  };
  struct NoMatchingWorker {
    std::string capability;
    std::vector<std::string> required_tags;
  };
  struct MissingVramHint {};
  struct UnknownRun {
    common::Uuid run_id;
  };
  struct UnknownWorker {
    std::string node_id;
  };
  struct Workflow {
    core::WorkflowError error;
  };
  struct Rpc {
    std::uint32_t code;  //!< the gRPC status code the model server answered with
    std::string message;
  };

  using Data =
      std::variant<Encode, Json, Transport, EnvelopeVersion, Tls, Unauthenticated, NoMatchingWorker,
                   MissingVramHint, UnknownRun, UnknownWorker, Workflow, Rpc>;

  //! The variants in their fixed order: kind() is the index into Data.
  enum class Kind : std::uint8_t {
    Encode,
    Json,
    Transport,
    EnvelopeVersion,
    Tls,
    Unauthenticated,
    NoMatchingWorker,
    MissingVramHint,
    UnknownRun,
    UnknownWorker,
    Workflow,
    Rpc,
  };
  static constexpr std::size_t kKindCount = std::variant_size_v<Data>;

  //! "compact encoding failed: {description}", for encoding and decoding alike.
  static ControlPlaneError encode(codec::CompactError::Kind fault) {
    return ControlPlaneError(Encode{fault});
  }
  //! "json encoding failed: {message}"
  static ControlPlaneError json(codec::CodecError error) {
    return ControlPlaneError(Json{std::move(error)});
  }
  //! "gRPC transport error: {text}"
  static ControlPlaneError transport(std::string text) {
    return ControlPlaneError(Transport{std::move(text)});
  }
  //! "envelope version {got} is newer than supported {supported}"
  static ControlPlaneError envelope_version(std::uint32_t got, std::uint32_t supported) {
    return ControlPlaneError(EnvelopeVersion{got, supported});
  }
  //! "TLS configuration error: {text}"
  static ControlPlaneError tls(std::string text) { return ControlPlaneError(Tls{std::move(text)}); }
  //! "unauthenticated: {text}"
  static ControlPlaneError unauthenticated(std::string text) {
    return ControlPlaneError(Unauthenticated{std::move(text)});
  }
  //! "no worker matches capability `{capability}` (required tags: [\"a\", \"b\"])"
  static ControlPlaneError no_matching_worker(std::string capability,
                                              std::vector<std::string> required_tags) {
    return ControlPlaneError(NoMatchingWorker{std::move(capability), std::move(required_tags)});
  }
  //! "VramBudget worker requires a `resource_hint.vram_mb` estimate on every assignment"
  static ControlPlaneError missing_vram_hint() { return ControlPlaneError(MissingVramHint{}); }
  //! "unknown run id `{uuid}`", hyphenated lower case
  static ControlPlaneError unknown_run(common::Uuid run_id) {
    return ControlPlaneError(UnknownRun{run_id});
  }
  //! "unknown worker `{node_id}`"
  static ControlPlaneError unknown_worker(std::string node_id) {
    return ControlPlaneError(UnknownWorker{std::move(node_id)});
  }
  //! "workflow error: {the workflow error's message}"
  static ControlPlaneError workflow(core::WorkflowError error) {
    return ControlPlaneError(Workflow{std::move(error)});
  }
  //! "model rpc error (code {code}): {message}"
  static ControlPlaneError rpc(std::uint32_t code, std::string message) {
    return ControlPlaneError(Rpc{code, std::move(message)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence with its fields in place.
  std::string message() const;

 private:
  explicit ControlPlaneError(Data data) : data_(std::move(data)) {}
  Data data_;
};

}  // namespace vornek::controlplane
