#pragma once
// PersistError: the one failure of the checkpoint stores. Six kinds, each with a fixed prefix
// before its payload's text; the payload is the failing facility's own text, taken once when
// the failure is converted (the JSON reader's error is kept whole and shown on demand).

#include <cstdint>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "common/uuid.hpp"

namespace vornek::persist {

class PersistError {
 public:
  enum class Kind : std::uint8_t {
    Storage,              //!< "storage error: {text}"
    Serialization,        //!< "serialization error: {JSON reader's error}"
    NotFound,             //!< "checkpoint not found: {run id, hyphenated lower case}"
    Database,             //!< "database error: {text}"
    BinarySerialization,  //!< "binary serialization error: {text}"
    Redis,                //!< "redis error: {text}"
  };

  static PersistError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  //! Keeps the JSON reader's error; its position is shown only when it has one.
  static PersistError serialization(codec::CodecError error);
  static PersistError not_found(const common::Uuid& run_id) {
    return {Kind::NotFound, run_id.to_string()};
  }
  static PersistError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static PersistError binary_serialization(std::string text) {
    return {Kind::BinarySerialization, std::move(text)};
  }
  static PersistError redis(std::string text) { return {Kind::Redis, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  //! The prefix of the kind and the payload's text.
  std::string message() const;
  //! The JSON reader's error of a Serialization failure; none for the other kinds.
  const std::optional<codec::CodecError>& json_error() const noexcept { return json_; }

 private:
  PersistError(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  std::string text_;
  std::optional<codec::CodecError> json_;
  Kind kind_;
};

}  // namespace vornek::persist
