/*
 * Builds the error that carries a codec error, and renders an error as its kind's prefix plus
 * payload.
 */
#include "persist/persist_error.hpp"

#include <array>
#include <string_view>

namespace vornek::persist {

namespace {

// Indexed by PersistError::Kind.
constexpr std::array<std::string_view, 6> kPersistPrefixes = {
    "storage error: ",  "serialization error: ",        "checkpoint not found: ",
    "database error: ", "binary serialization error: ", "redis error: ",
};

}  // namespace

PersistError PersistError::serialization(codec::CodecError error) {
  // The text stays empty because message() prefers json_ once set.
  PersistError out(Kind::Serialization, {});
  out.json_ = std::move(error);
  return out;
}

std::string PersistError::message() const {
  // Enumerator order must match the table: NotFound is 2, giving "checkpoint not found: ".
  std::string out(kPersistPrefixes[static_cast<std::size_t>(kind_)]);
  out += json_ ? json_->message() : text_;
  return out;
}

}  // namespace vornek::persist
