#pragma once
// SessionRefError: the failures of the session reference registry, with one fixed English
// sentence per variant. RegistryKey, the key type those sentences name, is declared here too so
// that the error needs nothing of the registry itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/uuid.hpp"
#include "core/workflow_error.hpp"

namespace vornek::core {

//! A session reference's key: a UUID, compared and hashed by its 16 bytes. Keys the registry
//! makes are random (version 4). Written as 36 lowercase hex characters, 8-4-4-4-12.
using RegistryKey = common::Uuid;

//! Hashes a key's 16 bytes (they are random, so folding them is enough).
struct RegistryKeyHash {
  std::size_t operator()(const RegistryKey& key) const noexcept;
};

//! How many entries a registry holds at most.
inline constexpr std::uint64_t kSessionRefCapacity = 10000;

class SessionRefError {
 public:
  // The variants, in their fixed order: kind() is the index into Data.

  struct CapacityExceeded {
    std::uint64_t cap;
  };
  struct SerializationFailed {
    std::string type_tag;
    AnyError source;
  };
  struct KeyNotFound {
    RegistryKey key;
  };
  struct RemoteRefNotResolved {
    RegistryKey key;
    std::string origin_node_id;
  };

  using Data =
      std::variant<CapacityExceeded, SerializationFailed, KeyNotFound, RemoteRefNotResolved>;

  enum class Kind : std::uint8_t {
    CapacityExceeded,
    SerializationFailed,
    KeyNotFound,
    RemoteRefNotResolved,
  };

  static SessionRefError capacity_exceeded(std::uint64_t cap = kSessionRefCapacity);
  static SessionRefError serialization_failed(std::string type_tag, AnyError source);
  static SessionRefError key_not_found(RegistryKey key);
  static SessionRefError remote_ref_not_resolved(RegistryKey key, std::string origin_node_id);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence with its field values in place.
  std::string message() const;
  //! `CapacityExceeded { cap: 10000 }`; texts and keys in double quotes.
  std::string debug_text() const;
  //! SerializationFailed's source; else null.
  const AnyError* source() const noexcept;

 private:
  explicit SessionRefError(Data data) : data_(std::move(data)) {}
  Data data_;
};

//! The variant's name as written in debug text ("KeyNotFound").
std::string_view session_ref_error_kind_name(SessionRefError::Kind kind) noexcept;

}  // namespace vornek::core
