/*
 * Registers with the event model a serializer that ignores its payload and answers each one with
 * no JSON value.
 */
#include "node/types/native_serializer.hpp"

#include <nlohmann/json.hpp>

#include "events/native_serializer.hpp"

namespace vornek::node::types {
namespace {

std::optional<events::JsonValue> no_json_form(const events::NativePayload&) {
  return std::nullopt;
}

}  // namespace

void install_default_native_serializer() noexcept {
  events::register_native_serializer(no_json_form);
}

}  // namespace vornek::node::types
