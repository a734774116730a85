#pragma once
// A writer of small ONNX model files for tests: the protobuf encoding of ModelProto and the few
// messages inside it, written field by field, so that a test states its graph in a few lines.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornek::test::onnx_graph {

// ONNX's TensorProto.DataType codes.
inline constexpr int kFloat = 1;
inline constexpr int kInt64 = 7;

class Proto {
 public:
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    raw_varint(v);
    return *this;
  }
  Proto& bytes(int field, std::string_view data) {
    key(field, 2);
    raw_varint(data.size());
    out_.append(data);
    return *this;
  }
  Proto& message(int field, const Proto& inner) { return bytes(field, inner.out_); }
  const std::string& data() const { return out_; }

 private:
  void key(int field, int wire) { raw_varint(static_cast<std::uint64_t>(field) << 3 | wire); }
  void raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// A dimension: a fixed size or a symbolic name.
using Dim = std::variant<std::int64_t, std::string>;

inline Proto value_info(std::string_view name, int elem_type, std::initializer_list<Dim> dims) {
  Proto shape;
  for (const auto& d : dims) {
    Proto dim;
    if (const auto* n = std::get_if<std::int64_t>(&d)) {
      dim.varint(1, static_cast<std::uint64_t>(*n));
    } else {
      dim.bytes(2, std::get<std::string>(d));
    }
    shape.message(1, dim);
  }
  Proto tensor;
  tensor.varint(1, static_cast<std::uint64_t>(elem_type)).message(2, shape);
  Proto type;
  type.message(1, tensor);
  Proto info;
  info.bytes(1, name).message(2, type);
  return info;
}

inline Proto int_attribute(std::string_view name, std::int64_t value) {
  Proto a;
  a.bytes(1, name).varint(3, static_cast<std::uint64_t>(value)).varint(20, 2);  // type INT
  return a;
}

inline Proto node(std::string_view op, std::initializer_list<std::string_view> inputs,
                  std::initializer_list<std::string_view> outputs,
                  std::initializer_list<Proto> attributes = {}) {
  Proto n;
  for (auto i : inputs) n.bytes(1, i);
  for (auto o : outputs) n.bytes(2, o);
  n.bytes(4, op);
  for (const auto& a : attributes) n.message(5, a);
  return n;
}

// A float initializer of the given shape, its values as raw little-endian bytes.
inline Proto float_initializer(std::string_view name, std::initializer_list<std::int64_t> dims,
                               std::span<const float> values) {
  Proto t;
  for (auto d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  t.varint(2, kFloat).bytes(8, name);
  t.bytes(9, std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes()));
  return t;
}

struct Graph {
  std::vector<Proto> nodes;
  std::vector<Proto> initializers;
  std::vector<Proto> inputs;
  std::vector<Proto> outputs;
};

// The model file's bytes: IR version 8, the default domain at opset 17.
inline std::string model_bytes(const Graph& g) {
  Proto graph;
  for (const auto& n : g.nodes) graph.message(1, n);
  graph.bytes(2, "test");
  for (const auto& t : g.initializers) graph.message(5, t);
  for (const auto& i : g.inputs) graph.message(11, i);
  for (const auto& o : g.outputs) graph.message(12, o);
  Proto opset;
  opset.bytes(1, "").varint(2, 17);
  Proto model;
  model.varint(1, 8).message(7, graph).message(8, opset);
  return model.data();
}

inline void write_model(const std::filesystem::path& file, const Graph& g) {
  std::ofstream(file, std::ios::binary) << model_bytes(g);
}

}  // namespace vornek::test::onnx_graph
