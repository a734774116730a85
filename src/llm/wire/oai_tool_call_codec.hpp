#pragma once
// The field tables of OaiToolCall and OaiFunction (oai_tool_call.hpp) for the record codec, for
// the decoders of the records that hold tool calls. Brings in codec/record.hpp.

#include "codec/record.hpp"
#include "llm/wire/oai_tool_call.hpp"

namespace vornek::llm::wire {

constexpr auto codec_record(std::type_identity<OaiFunction>) {
  using namespace codec::fields;
  return record("OaiFunction", field("name", &OaiFunction::name),
                field("arguments", &OaiFunction::arguments));
}

constexpr auto codec_record(std::type_identity<OaiToolCall>) {
  using namespace codec::fields;
  return record("OaiToolCall", field("id", &OaiToolCall::id),
                field("function", &OaiToolCall::function));
}

}  // namespace vornek::llm::wire
