// What the model interfaces answer for the operations an implementation leaves out.

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <memory>

#include "../runtime/async_support.hpp"
#include "llm/completion_model.hpp"
#include "llm/embedding_model.hpp"
#include "llm/local_model.hpp"

namespace interface_defaults_test {

namespace {

using namespace vornek::llm;
using vornek::runtime::Awaitable;

// Overrides just enough to be instantiated. If the interface gained another pure virtual method,
// this class would no longer compile, so it also pins what an implementation must supply.
class BareLocalModel final : public LocalModel {
 public:
  Awaitable<std::expected<void, LlmError>> load() override {
    co_return std::expected<void, LlmError>();
  }
  Awaitable<std::expected<void, LlmError>> unload() override {
    co_return std::expected<void, LlmError>();
  }
  // Answers true whether or not load() ran, so the tests can ask a "loaded" model for its defaults
  // without loading one.
  Awaitable<bool> is_loaded() override { co_return true; }
};

// Both calls fail with an unsupported error, but the tests below do not make them: they look at
// the accessors the class inherits.
class BareChatModel final : public CompletionModel {
 public:
  std::string model_id() const override { return "bare"; }
  Awaitable<std::expected<ModelResponse, LlmError>> complete(ModelRequest) override {
    co_return std::unexpected(LlmError::unsupported("complete"));
  }
  Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest) override {
    co_return std::unexpected(LlmError::unsupported("stream"));
  }
};

// The embedding counterpart of the chat model above. Its three overrides are enough for an object,
// and everything else the test asks comes from the base class.
class BareEmbeddingModel final : public EmbeddingModel {
 public:
  std::string model_id() const override { return "bare"; }
  std::size_t dimensions() const override { return 3; }
  Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(std::vector<std::string>) override {
    co_return std::unexpected(LlmError::unsupported("embed"));
  }
};

// A loaded model that does not report its memory answers none, and no failure.
TEST(InterfaceDefaults, MemoryBytesIsNone) {
  auto runtime = vornek::runtime::testing::make_runtime();
  BareLocalModel model;
  EXPECT_TRUE(vornek::runtime::testing::value_of(*runtime, model.is_loaded()));
  EXPECT_EQ(vornek::runtime::testing::value_of(*runtime, model.memory_bytes()), std::nullopt);
}

// A local model that says nothing of its device runs on the CPU and takes no adapters.
TEST(InterfaceDefaults, LocalModelDeviceAndAdapters) {
  auto runtime = vornek::runtime::testing::make_runtime();
  BareLocalModel model;
  EXPECT_EQ(model.device(), Device(Device::Cpu{}));
  // Nothing is created at this path, yet the answer is Unsupported and not a missing file: the
  // default refuses whatever the arguments are.
  const auto mounted = vornek::runtime::testing::value_of(
      *runtime, model.load_adapter("/adapters/a", AdapterRequest{"a", 1.0f}));
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().kind(), LlmError::Kind::Unsupported);
  EXPECT_EQ(mounted.error().message(),
            "unsupported: this local model does not support LoRA adapters");
  const auto unmounted = vornek::runtime::testing::value_of(
      *runtime, model.unload_adapter(AdapterHandle{.adapter_id = "a"}));
  ASSERT_FALSE(unmounted);
  // Mounting and unmounting refuse with the same text, so a caller sees one message for both.
  EXPECT_EQ(unmounted.error().message(), mounted.error().message());
  // Listing is no failure: it answers a plain empty list, so callers can walk the adapters of any
  // local model without first asking whether it supports them.
  EXPECT_TRUE(vornek::runtime::testing::value_of(*runtime, model.list_adapters()).empty());
}

// Each accessor is called on a const object and must answer null, so code that uses one has to
// check the pointer first. Both interfaces are covered, as each could define its defaults
// separately.
TEST(InterfaceDefaults, TrailingAccessorsAnswerNothing) {
  const BareChatModel chat;
  EXPECT_EQ(chat.optional_accessor(), nullptr);
  EXPECT_EQ(chat.shared_setting(), nullptr);
  EXPECT_EQ(chat.http_client(), nullptr);
  const BareEmbeddingModel embedding;
  EXPECT_EQ(embedding.optional_accessor(), nullptr);
  EXPECT_EQ(embedding.shared_setting(), nullptr);
  EXPECT_EQ(embedding.http_client(), nullptr);
}

}  // namespace

}  // namespace interface_defaults_test
