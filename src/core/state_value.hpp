#pragma once
// StateValue: one value of a run context's state. A plain value: copying it copies everything it
// holds, and nothing in it refers to a live object.

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "events/owned_json.hpp"

namespace vornek::core {

struct StateValue {
  //! The variants, numbered as the encodings number them.
  enum class Kind : std::uint8_t { Json = 0, Bytes = 1, Native = 2 };

  //! A plain JSON value.
  struct Json {
    events::OwnedJson value;
  };
  //! Raw bytes stored by a step.
  struct Bytes {
    std::vector<std::uint8_t> bytes;
  };
  //! A value in a host binding's own serialized form, kept and restored unchanged; told apart
  //! from Bytes only by the variant.
  struct Native {
    std::vector<std::uint8_t> bytes;
  };

  std::variant<Json, Bytes, Native> data;

  static StateValue json(events::OwnedJson value) { return {Json{std::move(value)}}; }
  static StateValue bytes(std::vector<std::uint8_t> bytes) { return {Bytes{std::move(bytes)}}; }
  static StateValue native(std::vector<std::uint8_t> bytes) { return {Native{std::move(bytes)}}; }

  Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
  //! The JSON value of a Json variant, else null.
  const events::JsonValue* as_json() const noexcept {
    const auto* v = std::get_if<Json>(&data);
    return v ? &v->value.get() : nullptr;
  }
  //! The bytes of a Bytes or Native variant, else null.
  const std::vector<std::uint8_t>* as_bytes() const noexcept {
    if (const auto* v = std::get_if<Bytes>(&data)) return &v->bytes;
    if (const auto* v = std::get_if<Native>(&data)) return &v->bytes;
    return nullptr;
  }

  //! Same variant and same contents.
  friend bool operator==(const StateValue& a, const StateValue& b);
};

}  // namespace vornek::core
