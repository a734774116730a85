/*
 * Walks a JsonValue tree in place with one cursor, current_, and a stack of the arrays and objects
 * now open. A begin call pushes the container under the cursor, next_element() and next_key()
 * point the cursor at a child, and an end call pops, so begins and ends must pair up. The frame
 * moves past a child before the caller reads it, which is why skipping a value takes no work.
 * After an end call the cursor is stale until the enclosing frame steps again.
 */
#include "codec/value_reader.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace vornek::codec {

struct ValueReader::Frames {
  struct Frame {
    JsonValue* node;
    std::size_t index = 0;             //!< arrays: the next element
    JsonValue::object_t::iterator it;  //!< objects: the next member
  };
  // Reading a child may move its content out, but the child stays in its container, so sizes and
  // iterators here remain valid.
  std::vector<Frame> stack;
};

ValueReader::ValueReader(JsonValue& root, std::size_t depth)
    : current_(&root), frames_(std::make_unique<Frames>()), depth_(depth) {}

ValueReader::ValueReader(JsonValue& root, std::size_t depth, bool set_aside, bool keep)
    : current_(&root),
      frames_(std::make_unique<Frames>()),
      depth_(depth),
      set_aside_(set_aside),
      keep_(keep) {}

// The open frames are added to the depth so that the limit spans nested readers: depth 2 with 3
// frames open starts the replay at 5, leaving 122 levels. Passing keep_ on stops a replay inside a
// keeping reader from emptying the value.
ValueReader ValueReader::replay(Bookmark at) const {
  return ValueReader(*at, depth_ + frames_->stack.size(), true, keep_);
}

ValueReader ValueReader::replay_keeping(Bookmark at) const {
  return ValueReader(*at, depth_ + frames_->stack.size(), true, true);
}

std::expected<void, CodecError> ValueReader::open() {
  // Tested before the push: with 126 open one more is allowed, with 127 it fails.
  if (depth_ + frames_->stack.size() >= kMaxDepth)
    return std::unexpected(CodecError::syntax(CodecError::Kind::RecursionLimitExceeded));
  return {};
}
ValueReader::~ValueReader() = default;

std::expected<Token, CodecError> ValueReader::peek() {
  switch (current_->type()) {
    case JsonValue::value_t::boolean:
      return Token::Bool;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
      return Token::Number;
    case JsonValue::value_t::string:
      return Token::String;
    case JsonValue::value_t::array:
      return Token::Array;
    case JsonValue::value_t::object:
      return Token::Object;
    default:
      return Token::Null;
  }
}

std::expected<Scalar, CodecError> ValueReader::scalar() {
  Scalar out;
  switch (current_->type()) {
    case JsonValue::value_t::boolean:
      out.type = Scalar::Type::Bool;
      out.boolean = current_->get<bool>();
      break;
    case JsonValue::value_t::number_integer: {
      // A value built in C++ from a signed type holds non-negative numbers here too.
      auto v = current_->get<std::int64_t>();
      // Splitting by sign means Negative is set only for values below zero: a signed 5 becomes
      // Unsigned 5.
      if (v >= 0) {
        out.type = Scalar::Type::Unsigned;
        out.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        out.type = Scalar::Type::Negative;
        out.negative_value = v;
      }
      break;
    }
    case JsonValue::value_t::number_unsigned:
      out.type = Scalar::Type::Unsigned;
      out.unsigned_value = current_->get<std::uint64_t>();
      break;
    case JsonValue::value_t::number_float:
      out.type = Scalar::Type::Float;
      out.float_value = current_->get<double>();
      break;
    case JsonValue::value_t::string:
      out.type = Scalar::Type::String;
      // Moving leaves the string in the tree with unspecified content, so without keep_ a string
      // can be read only once.
      if (keep_)
        out.text = current_->get_ref<const std::string&>();
      else
        out.text = std::move(current_->get_ref<std::string&>());
      break;
    default:
      break;
  }
  return out;
}

std::expected<void, CodecError> ValueReader::begin_array() {
  if (auto e = open(); !e) return e;
  frames_->stack.push_back({current_, 0, {}});
  return {};
}

std::expected<bool, CodecError> ValueReader::next_element() {
  auto& top = frames_->stack.back();
  if (top.index >= top.node->size()) return false;
  current_ = &(*top.node)[top.index++];
  return true;
}

std::expected<void, CodecError> ValueReader::end_array() {
  auto& top = frames_->stack.back();
  // Both figures are taken before the pop, which destroys the frame that top refers to. Reading 2
  // of 3 elements fails with length 3.
  std::size_t total = top.node->size();
  bool rest = top.index < total;
  frames_->stack.pop_back();
  if (rest) return std::unexpected(CodecError::invalid_length(total, "fewer elements in array"));
  return {};
}

std::optional<std::size_t> ValueReader::array_size() const {
  return frames_->stack.back().node->size();
}

std::size_t ValueReader::object_size() const {
  return current_->size();
}

std::expected<void, CodecError> ValueReader::begin_object() {
  if (auto e = open(); !e) return e;
  auto& object = current_->get_ref<JsonValue::object_t&>();
  frames_->stack.push_back({current_, 0, object.begin()});
  return {};
}

std::expected<std::optional<std::string>, CodecError> ValueReader::next_key() {
  auto& top = frames_->stack.back();
  if (top.it == top.node->get_ref<JsonValue::object_t&>().end()) return std::nullopt;
  // The key is copied even when values are moved out, because keys inside an object are const.
  std::string key = top.it->first;
  current_ = &top.it->second;
  ++top.it;
  return key;
}

// Unlike end_array(), this accepts members that were not visited.
std::expected<void, CodecError> ValueReader::end_object() {
  frames_->stack.pop_back();
  return {};
}

std::expected<JsonValue, CodecError> ValueReader::take_any() {
  if (keep_) return *current_;
  // Leaves null behind in the tree, so a second read of this place would see null.
  return std::move(*current_);
}

}  // namespace vornek::codec
