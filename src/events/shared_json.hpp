#pragma once
// SharedJson: a JsonValue field that never changes, shared by every copy of the record that holds
// it. For records copied far more often than their JSON is made (a memory's entries, which every
// list and search hands out), where copying an OwnedJson would copy the whole tree each time. A
// copy costs a reference count; a new value replaces the old one whole. Like OwnedJson, its
// header needs only <nlohmann/json_fwd.hpp>.

#include <memory>

#include "events/fwd.hpp"

namespace vornek::events {

class SharedJson {
 public:
  //! JSON null.
  SharedJson() noexcept = default;
  SharedJson(JsonValue value);  // NOLINT: implicit, so records read like their fields

  //! The value; it lives as long as any copy of this SharedJson. A moved-from one reads null.
  const JsonValue& get() const noexcept { return value_ ? *value_ : null_value(); }

  //! Equal when the values are (JSON equality: 1 and 1.0 are equal, NaN is not), as OwnedJson.
  friend bool operator==(const SharedJson& a, const SharedJson& b);

 private:
  static const JsonValue& null_value() noexcept;

  // Null stands for JSON null, so the common entry without metadata allocates nothing.
  std::shared_ptr<const JsonValue> value_;
};

}  // namespace vornek::events
