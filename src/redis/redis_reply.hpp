#pragma once
// RedisReply: one reply of the server (RESP2), owned.

#include <cstdint>
#include <string>
#include <vector>

namespace vornek::redis {

struct RedisReply {
  enum class Type : std::uint8_t { String, Array, Integer, Nil, Status, Error };
  Type type = Type::Nil;
  std::string text;                 //!< String (bytes), Status and Error
  std::int64_t integer = 0;         //!< Integer
  std::vector<RedisReply> elements;  //!< Array
};

}  // namespace vornek::redis
