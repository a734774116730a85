#pragma once
// The HTTP methods a provider request can use.

#include <cstdint>
#include <string_view>

namespace vornek::llm {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch };

//! The method's name on the wire ("GET").
constexpr std::string_view http_method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Patch:
      return "PATCH";
  }
  return "GET";
}

}  // namespace vornek::llm
