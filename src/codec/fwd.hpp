#pragma once
// Forward declarations of the record codec.

#include <nlohmann/json_fwd.hpp>

namespace vornek::codec {

using JsonValue = nlohmann::json;

class CodecError;
struct TextPosition;
struct Scalar;
class TextReader;
struct PreReadFloats;
class ValueReader;
class TextWriter;

}  // namespace vornek::codec
