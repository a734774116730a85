#pragma once
// OwnedJson: a JsonValue field with value semantics, kept behind a pointer so that the headers of
// records with JSON fields need only <nlohmann/json_fwd.hpp> (nlohmann/json.hpp costs seconds
// per translation unit). Copying copies the value. A null value holds nothing until it is
// written to: many records carry a null field, and each would cost an allocation.

#include <memory>

#include "events/fwd.hpp"

namespace vornek::events {

class OwnedJson {
 public:
  //! JSON null.
  OwnedJson();
  OwnedJson(JsonValue value);  // NOLINT: implicit, so records read like their fields
  OwnedJson(const OwnedJson& other);
  OwnedJson(OwnedJson&& other) noexcept;
  OwnedJson& operator=(const OwnedJson& other);
  OwnedJson& operator=(OwnedJson&& other) noexcept;
  ~OwnedJson();

  //! The value; null for a moved-from OwnedJson.
  const JsonValue& get() const noexcept;
  //! The value, to be written to (held from here on).
  JsonValue& get();
  //! The value, moved out: this reads null afterwards.
  JsonValue take() noexcept;

  //! Equal when the values are (JSON equality: 1 and 1.0 are equal, NaN is not).
  friend bool operator==(const OwnedJson& a, const OwnedJson& b);

 private:
  std::unique_ptr<JsonValue> value_;  //!< empty for null
};

}  // namespace vornek::events
