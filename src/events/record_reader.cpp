#include "events/record_reader.hpp"

#include <nlohmann/json.hpp>

namespace vornek::events::detail {

std::expected<std::vector<JsonValue>, EventError> read_record(std::string_view record,
                                                              std::span<const RecordField> fields,
                                                              const JsonValue& value) {
  std::vector<JsonValue> out;
  out.reserve(fields.size());
  if (value.is_array()) {
    if (value.size() != fields.size())
      return std::unexpected(EventError::invalid_length(record, value.size(), fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].text && !value[i].is_string())
        return std::unexpected(EventError::invalid_field(fields[i].name));
      out.push_back(value[i]);
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(EventError::invalid_type(record));
  for (const RecordField& field : fields) {
    auto it = value.find(field.name);
    if (it == value.end()) return std::unexpected(EventError::missing_field(field.name));
    if (field.text && !it->is_string())
      return std::unexpected(EventError::invalid_field(field.name));
    out.push_back(*it);
  }
  return out;
}

}  // namespace vornek::events::detail
