#pragma once
// TractEmbedError: the failures of the ONNX sentence embedder, each kind a fixed prefix before
// its detail text.

#include <cstdint>
#include <string>

namespace vornek::llm::onnx_embed {

class TractEmbedError {
 public:
  enum class Kind : std::uint8_t {
    UnknownModel,   //!< "unknown tract embed model: {name}"
    Init,           //!< "tract model init failed: {detail}"
    Embed,          //!< "tract embed failed: {detail}"
    MutexPoisoned,  //!< "mutex poisoned: {detail}"; the runtime reports failures as values, so
                    //!< no run leaves the plan's lock unusable and this kind is never made
    TaskPanicked,   //!< "blocking task panicked: {detail}"
  };

  static TractEmbedError unknown_model(std::string name) {
    return {Kind::UnknownModel, std::move(name)};
  }
  static TractEmbedError init(std::string detail) { return {Kind::Init, std::move(detail)}; }
  static TractEmbedError embed(std::string detail) { return {Kind::Embed, std::move(detail)}; }
  static TractEmbedError task_panicked(std::string detail) {
    return {Kind::TaskPanicked, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  //! The kind's prefix and the detail.
  std::string message() const;
  bool operator==(const TractEmbedError&) const = default;

 private:
  TractEmbedError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace vornek::llm::onnx_embed
