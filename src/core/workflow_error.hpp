#pragma once
// WorkflowError: every failure of the workflow engine as one value, with a fixed English sentence
// per variant and an optional cause. The sentences reach users as JavaScript error messages, in
// lifecycle records and inside the sentences of parent steps, so they are kept byte for byte.
//
// AnyError is the boxed "error of any kind" that a failed step, a codec or a pipeline hands
// over: its message, its debug text and its own cause chain, behind one shared immutable box.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/duration.hpp"

namespace vornek::core {

class AnyError;

//! `text` in double quotes, with a backslash before `"` and `\` and control characters escaped
//! (\n, \r, \t, \0, else \u{hex}): how debug text and key lists write texts.
std::string quote_text(std::string_view text);

namespace detail {

template <class E>
concept HasDebugText = requires(const E& e) {
  { e.debug_text() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasSource = requires(const E& e) {
  { e.source() } -> std::convertible_to<const AnyError*>;
};

}  // namespace detail

//! Anything with a `std::string message() const` can be boxed. `debug_text()` and
//! `const AnyError* source()` are used when the type has them.
template <class E>
concept ErrorLike = std::move_constructible<E> && requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

//! A boxed error of any kind. Copies share the same immutable box, so it crosses threads freely.
class AnyError {
 public:
  //! Boxes `error` (copied or moved in).
  // The same-type test comes first: it keeps copying an AnyError from asking whether AnyError
  // itself is ErrorLike, which would depend on this very constructor.
  template <class E>
  requires(!std::same_as<std::remove_cvref_t<E>, AnyError> &&
           ErrorLike<E>) explicit AnyError(E error)
      : box_(std::make_shared<const Model<E>>(std::move(error))) {}

  //! A plain error that is nothing but its message (and has no cause).
  static AnyError from_message(std::string message);

  std::string message() const { return box_->message(); }
  //! The boxed type's debug text; the quoted message when the type has none.
  std::string debug_text() const { return box_->debug_text(); }
  //! The boxed error's cause, or null. Lives as long as this box.
  const AnyError* source() const { return box_->source(); }

  //! The boxed value when it is an `E`, else null.
  template <class E>
  const E* downcast() const {
    const auto* model = dynamic_cast<const Model<E>*>(box_.get());
    return model ? &model->value : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string message() const = 0;
    virtual std::string debug_text() const = 0;
    virtual const AnyError* source() const = 0;
  };

  template <class E>
  struct Model final : Concept {
    explicit Model(E v) : value(std::move(v)) {}
    std::string message() const override { return value.message(); }
    std::string debug_text() const override {
      if constexpr (detail::HasDebugText<E>) {
        return value.debug_text();
      } else {
        return quote_text(value.message());
      }
    }
    const AnyError* source() const override {
      if constexpr (detail::HasSource<E>) {
        return value.source();
      } else {
        return nullptr;
      }
    }
    E value;
  };

  std::shared_ptr<const Concept> box_;
};

class WorkflowError {
 public:
  // The variants, in their fixed order: kind() is the index into Data.

  struct EventDowncastFailed {
    std::string expected;  //!< the type name the step wanted (a name fixed at build time)
    std::string got;       //!< the type name of the event it received
  };
  struct NoHandler {
    std::string event_type;
  };
  struct Timeout {
    common::Duration elapsed;  //!< never negative
  };
  struct StepFailed {
    std::string step_name;
    AnyError source;
  };
  struct ChannelClosed {};
  struct ValidationFailed {
    std::string text;
  };
  struct Context {
    std::string text;
  };
  struct Serialization {
    AnyError error;  //!< the JSON codec's error; its message carries line and column for parsing
  };
  struct BinarySerialization {
    std::string text;  //!< the MessagePack codec's message
  };
  struct SnapshotVersionMismatch {
    std::uint32_t snapshot;
    std::uint32_t supported;
  };
  struct Paused {};
  struct InputRequired {
    std::string request_id;
    std::string prompt;
    //! Never null. Shared so that the header needs no full JSON type and copies stay cheap.
    std::shared_ptr<const nlohmann::json> metadata;
  };
  struct SessionRefsNotSerializable {
    std::vector<std::string> keys;
  };
  struct UnknownStep {
    std::string step_id;
  };
  struct Other {
    AnyError error;
  };
  struct StepTimeout {
    std::string step_name;
    std::uint64_t elapsed_ms;
  };
  struct SubWorkflowFailed {
    std::string step_name;
    std::string message;
  };

  using Data =
      std::variant<EventDowncastFailed, NoHandler, Timeout, StepFailed, ChannelClosed,
                   ValidationFailed, Context, Serialization, BinarySerialization,
                   SnapshotVersionMismatch, Paused, InputRequired, SessionRefsNotSerializable,
                   UnknownStep, Other, StepTimeout, SubWorkflowFailed>;

  enum class Kind : std::uint8_t {
    EventDowncastFailed,
    NoHandler,
    Timeout,
    StepFailed,
    ChannelClosed,
    ValidationFailed,
    Context,
    Serialization,
    BinarySerialization,
    SnapshotVersionMismatch,
    Paused,
    InputRequired,
    SessionRefsNotSerializable,
    UnknownStep,
    Other,
    StepTimeout,
    SubWorkflowFailed,
  };

  static WorkflowError event_downcast_failed(std::string expected, std::string got);
  static WorkflowError no_handler(std::string event_type);
  static WorkflowError timeout(common::Duration elapsed);
  static WorkflowError step_failed(std::string step_name, AnyError source);
  static WorkflowError channel_closed();
  static WorkflowError validation_failed(std::string text);
  static WorkflowError context(std::string text);
  //! From the JSON codec's error, boxed.
  static WorkflowError serialization(AnyError error);
  static WorkflowError binary_serialization(std::string text);
  static WorkflowError snapshot_version_mismatch(std::uint32_t snapshot, std::uint32_t supported);
  static WorkflowError paused();
  static WorkflowError input_required(std::string request_id, std::string prompt,
                                      nlohmann::json metadata);
  static WorkflowError session_refs_not_serializable(std::vector<std::string> keys);
  static WorkflowError unknown_step(std::string step_id);
  //! Wraps a general error unchanged: the message is exactly the wrapped one.
  static WorkflowError other(AnyError error);
  static WorkflowError step_timeout(std::string step_name, std::uint64_t elapsed_ms);
  static WorkflowError sub_workflow_failed(std::string step_name, std::string message);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence with its field values in place.
  std::string message() const;
  //! `StepFailed { step_name: "parse", source: … }`, `Context("…")`, `Paused`: for logs.
  std::string debug_text() const;
  //! StepFailed's source, Serialization's codec error, Other's wrapped error; else null.
  const AnyError* source() const noexcept;

 private:
  explicit WorkflowError(Data data) : data_(std::move(data)) {}
  Data data_;
};

//! The variant's name as written in debug text ("StepFailed").
std::string_view workflow_error_kind_name(WorkflowError::Kind kind) noexcept;

}  // namespace vornek::core
