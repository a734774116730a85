#include "onnx/onnx_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/usable_cores.hpp"
#include "telemetry/trace.hpp"

namespace vornek::onnx {

namespace {

constexpr const char* kLogTarget = "vornek_llm_onnx::runtime";

// The opened runtime: its C API table and the one environment of the process. Never released:
// sessions of any thread may outlive every other user, and the runtime's own static teardown
// runs at process exit.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  RuntimeInfo info;
};

// The runtime's warnings and errors become log events; its informational chatter is dropped
// by the level given at creation. Its warnings are mostly about the model file (an unused
// initializer, a node it could not fuse) and common in published exports, so they stay below
// the default filter; its errors also come back as the failing call's status, so they warn.
void ORT_API_CALL log_from_runtime(void*, OrtLoggingLevel severity, const char* category,
                                   const char*, const char*, const char* message) {
  using telemetry::field;
  if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    VORNEK_EVENT(telemetry::Level::Warn, kLogTarget, "onnx runtime error",
                 field("category", category), field("message", message));
  } else {
    VORNEK_EVENT(telemetry::Level::Info, kLogTarget, "onnx runtime warning",
                 field("category", category), field("message", message));
  }
}

// The path of the binary this code was linked into: vornek.node, a test addon or, for the
// main program (dladdr answers argv[0] there), the executable itself.
std::filesystem::path own_binary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_binary), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    auto path = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return path;
  }
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// Takes the message out of a failed status and frees it.
std::string status_text(const OrtApi& api, OrtStatus* status) {
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return text;
}

std::expected<Runtime, std::string> open_runtime() {
  auto library = find_runtime_library(own_binary().parent_path());
  if (!library) return std::unexpected(std::move(library.error()));
  // Local symbols: the runtime's own copies of protobuf and friends stay out of the process's
  // global scope, where the module's other libraries would bind to them.
  void* handle = dlopen(library->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("ONNX Runtime library cannot be opened ({})",
                                       why != nullptr ? why : library->string()));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  if (base == nullptr) {
    return std::unexpected(
        fmt::format("ONNX Runtime library {} has no OrtGetApiBase", library->string()));
  }
  Runtime rt;
  rt.info.version = base->GetVersionString();
  rt.info.library = *library;
  for (std::uint32_t v = ORT_API_VERSION; v >= kMinimumApiVersion; --v) {
    rt.api = base->GetApi(v);
    if (rt.api != nullptr) {
      rt.info.api_version = v;
      break;
    }
  }
  if (rt.api == nullptr) {
    return std::unexpected(fmt::format("ONNX Runtime {} offers no C API version from {} to {}",
                                       rt.info.version, kMinimumApiVersion, ORT_API_VERSION));
  }
  const OrtApi& api = *rt.api;
  if (OrtStatus* s = api.CreateEnvWithCustomLogger(log_from_runtime, nullptr,
                                                   ORT_LOGGING_LEVEL_WARNING, "vornek", &rt.env)) {
    return std::unexpected(status_text(api, s));
  }
  if (OrtStatus* s = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt.cpu)) {
    return std::unexpected(status_text(api, s));
  }
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Debug, kLogTarget, "onnx runtime loaded",
               field("version", rt.info.version), field("api_version", rt.info.api_version),
               field("library", rt.info.library.string()));
  return rt;
}

const std::expected<Runtime, std::string>& runtime() {
  static const std::expected<Runtime, std::string> rt = open_runtime();
  return rt;
}

// Owns one OrtValue.
struct ValueGuard {
  const OrtApi* api;
  OrtValue* value = nullptr;
  ValueGuard(const OrtApi* a, OrtValue* v) : api(a), value(v) {}
  ValueGuard(ValueGuard&& other) noexcept
      : api(other.api), value(std::exchange(other.value, nullptr)) {}
  ValueGuard& operator=(ValueGuard&&) = delete;
  ~ValueGuard() {
    if (value != nullptr) api->ReleaseValue(value);
  }
};

// The element types this layer names: the runtime's code, ours, and the name error texts use.
struct ElementTypeRow {
  ONNXTensorElementDataType code;
  ElementType type;
  std::string_view name;
};

constexpr ElementTypeRow kElementTypes[] = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ElementType::Float32, "float32"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ElementType::Int64, "int64"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, ElementType::Int32, "int32"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, ElementType::Float64, "float64"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, ElementType::Float16, "float16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, ElementType::Int8, "int8"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ElementType::UInt8, "uint8"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, ElementType::Bool, "bool"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING, ElementType::String, "string"},
};

ElementType element_type_of(ONNXTensorElementDataType code) {
  for (const auto& row : kElementTypes) {
    if (row.code == code) return row.type;
  }
  return ElementType::Other;
}

// Copies one output out of the runtime's value.
std::expected<OutputTensor, std::string> read_output(const OrtApi& api, OrtValue* value) {
  OutputTensor out;
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (OrtStatus* s = api.GetValueType(value, &kind)) return std::unexpected(status_text(api, s));
  if (kind != ONNX_TYPE_TENSOR) {
    out.type = ElementType::NotTensor;
    return out;
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* s = api.GetTensorTypeAndShape(value, &info)) {
    return std::unexpected(status_text(api, s));
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::size_t count = 0;
  OrtStatus* s = api.GetTensorElementType(info, &type);
  if (s == nullptr) s = api.GetDimensionsCount(info, &rank);
  if (s == nullptr) {
    out.shape.resize(rank);
    s = api.GetDimensions(info, out.shape.data(), rank);
  }
  if (s == nullptr) s = api.GetTensorShapeElementCount(info, &count);
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (s != nullptr) return std::unexpected(status_text(api, s));
  out.type = element_type_of(type);
  if (out.type != ElementType::Float32 || count == 0) return out;
  void* data = nullptr;
  if (OrtStatus* st = api.GetTensorMutableData(value, &data)) {
    return std::unexpected(status_text(api, st));
  }
  const auto* floats = static_cast<const float*>(data);
  out.data.assign(floats, floats + count);
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_runtime_library(
    const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start; !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / kRuntimeLibraryPath;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return std::unexpected(fmt::format("ONNX Runtime library not found (no {} in {} or above)",
                                     kRuntimeLibraryPath, start.string()));
}

std::expected<RuntimeInfo, std::string> runtime_info() {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  return rt->info;
}

std::string_view element_type_name(ElementType type) {
  if (type == ElementType::NotTensor) return "a value that is not a tensor";
  for (const auto& row : kElementTypes) {
    if (row.type == type) return row.name;
  }
  return "another element type";
}

struct Session::Impl {
  const Runtime* rt;
  OrtSession* session = nullptr;
  // The graph's declared names, read once at creation: every run binds by them, and the
  // runtime's name queries allocate.
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<const char*> input_ptrs;   //!< c_str() of input_names, for Run
  std::vector<const char*> output_ptrs;  //!< c_str() of output_names, for Run
  ~Impl() {
    if (session != nullptr) rt->api->ReleaseSession(session);
  }

  // The name of declared input or output `index`.
  std::expected<std::string, std::string> name(bool input, std::size_t index) const {
    const OrtApi& api = *rt->api;
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* s = api.GetAllocatorWithDefaultOptions(&allocator)) {
      return std::unexpected(status_text(api, s));
    }
    char* text = nullptr;
    OrtStatus* s = input ? api.SessionGetInputName(session, index, allocator, &text)
                         : api.SessionGetOutputName(session, index, allocator, &text);
    if (s != nullptr) return std::unexpected(status_text(api, s));
    std::string out = text;
    if (OrtStatus* freed = api.AllocatorFree(allocator, text)) api.ReleaseStatus(freed);
    return out;
  }

  std::expected<std::vector<std::string>, std::string> names(bool input) const {
    const OrtApi& api = *rt->api;
    std::size_t count = 0;
    OrtStatus* s = input ? api.SessionGetInputCount(session, &count)
                         : api.SessionGetOutputCount(session, &count);
    if (s != nullptr) return std::unexpected(status_text(api, s));
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto n = name(input, i);
      if (!n) return std::unexpected(std::move(n.error()));
      out.push_back(std::move(*n));
    }
    return out;
  }

  std::expected<void, std::string> read_names() {
    auto in = names(true);
    if (!in) return std::unexpected(std::move(in.error()));
    auto out = names(false);
    if (!out) return std::unexpected(std::move(out.error()));
    input_names = std::move(*in);
    output_names = std::move(*out);
    for (const auto& n : input_names) input_ptrs.push_back(n.c_str());
    for (const auto& n : output_names) output_ptrs.push_back(n.c_str());
    return {};
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, std::string> Session::create(const std::filesystem::path& model) {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  const OrtApi& api = *rt->api;
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* s = api.CreateSessionOptions(&options)) {
    return std::unexpected(status_text(api, s));
  }
  OrtStatus* s = api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL);
  // The runtime would size its pool by the machine's cores, not by the ones this process may run
  // on.
  if (s == nullptr) s = api.SetIntraOpNumThreads(options, common::usable_cores());
  auto impl = std::make_unique<Impl>();
  impl->rt = &*rt;
  if (s == nullptr) s = api.CreateSession(rt->env, model.c_str(), options, &impl->session);
  api.ReleaseSessionOptions(options);
  if (s != nullptr) return std::unexpected(status_text(api, s));
  if (auto named = impl->read_names(); !named) return std::unexpected(std::move(named.error()));
  return Session(std::move(impl));
}

std::expected<std::size_t, std::string> Session::input_count() const {
  return impl_->input_names.size();
}

std::expected<std::vector<std::string>, std::string> Session::input_names() const {
  return impl_->input_names;
}

std::expected<std::vector<std::string>, std::string> Session::output_names() const {
  return impl_->output_names;
}

std::expected<std::vector<OutputTensor>, std::string> Session::run(
    std::span<const InputTensor> inputs) const {
  const Runtime& rt = *impl_->rt;
  const OrtApi& api = *rt.api;
  const std::size_t declared = impl_->input_names.size();
  if (inputs.size() > declared) {
    return std::unexpected(
        fmt::format("{} inputs given, the graph declares {}", inputs.size(), declared));
  }

  std::vector<ValueGuard> values;
  values.reserve(inputs.size());
  for (const auto& input : inputs) {
    // The runtime reads input buffers and never writes them: the const is cast away only
    // because its one call for borrowed data takes a mutable pointer.
    auto [data, bytes, type] = std::visit(
        [](auto span) {
          using T = typename decltype(span)::element_type;
          constexpr auto t = std::is_same_v<T, const float> ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                                            : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
          return std::tuple{const_cast<void*>(static_cast<const void*>(span.data())),
                            span.size_bytes(), t};
        },
        input.data);
    auto& guard = values.emplace_back(&api, nullptr);
    if (OrtStatus* s = api.CreateTensorWithDataAsOrtValue(rt.cpu, data, bytes, input.shape.data(),
                                                          input.shape.size(), type, &guard.value)) {
      return std::unexpected(status_text(api, s));
    }
  }

  std::vector<const OrtValue*> in_values;
  in_values.reserve(values.size());
  for (const auto& v : values) in_values.push_back(v.value);
  const auto& out_ptrs = impl_->output_ptrs;
  std::vector<OrtValue*> out_values(out_ptrs.size(), nullptr);
  OrtStatus* s = api.Run(impl_->session, nullptr, impl_->input_ptrs.data(), in_values.data(),
                         in_values.size(), out_ptrs.data(), out_ptrs.size(), out_values.data());
  std::vector<ValueGuard> outputs;
  outputs.reserve(out_values.size());
  for (OrtValue* v : out_values) outputs.emplace_back(&api, v);
  if (s != nullptr) return std::unexpected(status_text(api, s));

  std::vector<OutputTensor> out;
  out.reserve(outputs.size());
  for (auto& v : outputs) {
    auto tensor = read_output(api, v.value);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    out.push_back(std::move(*tensor));
  }
  return out;
}

}  // namespace vornek::onnx
