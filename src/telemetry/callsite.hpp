#pragma once
// Callsites: the static record behind each use of a tracing macro.
//
// Every VORNEK_EVENT or VORNEK_SPAN expands to one constant-initialised `Callsite` that holds
// the place's fixed description (its metadata) and caches whether the current subscriber is
// interested in it. A callsite the subscriber never wants then costs one relaxed load and a
// branch: no lock, no allocation, no virtual call.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "telemetry/level.hpp"

namespace vornek::telemetry {

enum class CallsiteKind : std::uint8_t { Event, Span };

//! The fixed description of a callsite. All of it is static text.
struct Metadata {
  std::string_view name;    //!< span name ("workflow.run"); "event" for events
  std::string_view target;  //!< the emitting area ("vornek::lifecycle")
  Level level;
  CallsiteKind kind;
  std::string_view file;  //!< source file of the macro use
  std::uint32_t line;     //!< source line of the macro use
};

//! How much a subscriber (or one of its parts) wants a callsite.
enum class Interest : std::uint8_t {
  Never,      //!< never: the callsite is skipped without asking again
  Sometimes,  //!< depends on context: asked each time (span selectors, a layer's own test)
  Always,     //!< always: taken without asking again
};

class Callsite;

namespace detail {
//! Registers `callsite` with the callsite list and stores its interest; returns the new state.
std::uint8_t register_callsite(Callsite& callsite) noexcept;
struct CallsiteAccess;
}  // namespace detail

class Callsite {
 public:
  constexpr explicit Callsite(Metadata metadata) noexcept : metadata_(metadata) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  const Metadata& metadata() const noexcept { return metadata_; }

  //! False when the current subscriber never wants this callsite. Registers the callsite on its
  //! first use (one lock, no allocation: the list is intrusive).
  bool interested() noexcept {
    std::uint8_t state = state_.load(std::memory_order_relaxed);
    if (state == kUnregistered) [[unlikely]]
      state = detail::register_callsite(*this);
    return state != kNever;
  }

  //! The cached interest (Never before registration).
  Interest interest() const noexcept {
    switch (state_.load(std::memory_order_relaxed)) {
      case kSometimes:
        return Interest::Sometimes;
      case kAlways:
        return Interest::Always;
      default:
        return Interest::Never;
    }
  }

 private:
  friend struct detail::CallsiteAccess;
  static constexpr std::uint8_t kUnregistered = 0;
  static constexpr std::uint8_t kNever = 1;
  static constexpr std::uint8_t kSometimes = 2;
  static constexpr std::uint8_t kAlways = 3;

  Metadata metadata_;
  std::atomic<std::uint8_t> state_{kUnregistered};
  Callsite* next_ = nullptr;  //!< the next registered callsite (guarded by the list's lock)
};

}  // namespace vornek::telemetry
