// Feeds arbitrary bytes, as the JSON of an event stored in a checkpoint or a snapshot, to the
// readers of the built-in events that a resume rebuilds through the deserializer registry
// (StopEvent, InputRequestEvent). None may crash; an event that reads writes JSON that reads
// back as the same event.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/nesting_check.hpp"
#include "events/input_request_event.hpp"
#include "events/stop_event.hpp"

namespace fuzz_builtin_events {

using vornek::events::JsonValue;

template <class E>
void check(const JsonValue& value) {
  auto event = E::deserialize_from_value(value);
  if (!event) {
    (void)event.error().message();
    return;
  }
  const JsonValue written = event->to_json();
  auto again = E::deserialize_from_value(written);
  if (!again || again->to_json() != written) __builtin_trap();
}

}  // namespace fuzz_builtin_events

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_builtin_events;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  // The stored texts reach these readers through the codec's reader, which nests no deeper.
  if (value.is_discarded() || vornek::codec::nesting_of(value) > 128) return 0;
  check<vornek::events::StopEvent>(value);
  check<vornek::events::InputRequestEvent>(value);
  return 0;
}
