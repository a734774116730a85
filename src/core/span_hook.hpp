#pragma once
// Running a task inside a span: the span is entered every time the task starts or resumes and
// left every time it suspends, so that what the task logs, and the spans it opens, have it as
// their parent whichever worker thread runs it (see runtime/resume_hook.hpp).

#include <memory>

#include "runtime/resume_hook.hpp"
#include "telemetry/span.hpp"

namespace vornek::core {

//! Enters its span around each stretch of a task. Holds a reference to the span until released
//! or destroyed.
class SpanHook final : public runtime::ResumeHook {
 public:
  explicit SpanHook(telemetry::Span span) noexcept : span_(std::move(span)) {}

  void around(void (*run)(void*), void* arg) const override;

  //! Lets go of the span: later stretches run outside it. Only from inside a stretch of the task
  //! the hook belongs to (its strand keeps this apart from the other stretches).
  void release() const noexcept { span_ = telemetry::Span(); }

 private:
  mutable telemetry::Span span_;
};

//! A hook entering `span`, or null when the span is disabled: a task whose span nobody records
//! runs without a hook and pays nothing for it.
std::shared_ptr<const SpanHook> span_hook(const telemetry::Span& span);

}  // namespace vornek::core
