#include "core/span_hook.hpp"

namespace vornek::core {

void SpanHook::around(void (*run)(void*), void* arg) const {
  // A copy of the span is entered: releasing the hook's own from inside the stretch leaves the
  // guard's reference, so the span is left before it closes.
  auto entered = span_.enter();
  run(arg);
}

std::shared_ptr<const SpanHook> span_hook(const telemetry::Span& span) {
  if (span.is_disabled()) return nullptr;
  return std::make_shared<const SpanHook>(span);
}

}  // namespace vornek::core
