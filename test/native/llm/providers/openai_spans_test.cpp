// The spans and events of the OpenAI-family chat providers: names, targets, fields as created
// and as recorded, and the debug events, for each call kind.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../telemetry/test_support.hpp"
#include "fake_transport.hpp"
#include "llm/providers/openai.hpp"
#include "llm/providers/openai_compat.hpp"
#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"

namespace openai_spans_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::ScriptedClient;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using namespace vornek::telemetry;
using vornek::telemetry::testing::Journal;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

// name=value for each field; duration_ms, which the clock decides, as "*".
std::string show_fields(std::span<const Field> fields) {
  std::string out;
  for (const Field& f : fields) {
    out += " " + std::string(f.name) + "=";
    if (f.name == "duration_ms") {
      out += "*";
      continue;
    }
    switch (f.value.kind()) {
      case FieldValue::Kind::Text:
        out += "\"" + std::string(f.value.as_text()) + "\"";
        break;
      case FieldValue::Kind::UInt:
        out += std::to_string(f.value.as_uint());
        break;
      case FieldValue::Kind::Int:
        out += std::to_string(f.value.as_int());
        break;
      default:
        out += "?";
    }
  }
  return out;
}

// Writes "span LEVEL target name fields", "record name fields", "event LEVEL target message
// fields in=span" and "close name".
class TableLayer : public Layer {
 public:
  explicit TableLayer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void on_new_span(const NewSpan& span, SpanId, const Context&) override {
    journal_->add("span " + std::string(level_name(span.metadata.level)) + " " +
                  std::string(span.metadata.target) + " " + std::string(span.metadata.name) +
                  show_fields(span.fields));
  }
  void on_record(SpanId id, std::span<const Field> values, const Context& context) override {
    journal_->add("record " + name_of(id, context) + show_fields(values));
  }
  void on_event(const Event& event, const Context& context) override {
    journal_->add("event " + std::string(level_name(event.metadata.level)) + " " +
                  std::string(event.metadata.target) + " " + std::string(event.message) +
                  show_fields(event.fields) + " in=" + name_of(event.span, context));
  }
  void on_close(SpanId id, const Context& context) override {
    journal_->add("close " + name_of(id, context));
  }

 private:
  static std::string name_of(SpanId id, const Context& context) {
    auto span = context.span(id);
    return span ? std::string(span->name()) : "-";
  }
  std::shared_ptr<Journal> journal_;
};

ModelRequest hello() {
  ModelRequest request;
  request.messages.push_back(ChatMessage{ChatRole::User, MessageContent(std::string("hi"))});
  return request;
}

const std::string kReply =
    R"({"model":"gpt-4o","choices":[{"message":{"content":"a"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

Awaitable<std::string> complete_with(std::shared_ptr<CompletionModel> model) {
  auto call = model->complete(hello());
  model.reset();
  auto response = co_await std::move(call);
  co_return response ? std::string("ok") : response.error().message();
}

Awaitable<std::string> stream_with(std::shared_ptr<CompletionModel> model) {
  auto call = model->stream(hello());
  model.reset();
  auto stream = co_await std::move(call);
  if (!stream) co_return stream.error().message();
  std::size_t items = 0;
  while (auto item = co_await (*stream)->next()) ++items;
  co_return std::to_string(items) + " items";
}

}  // namespace

TEST(OpenAiSpans, SpansAndEventsOfEachCall) {
  auto journal = std::make_shared<Journal>();
  auto subscriber = make_subscriber("debug", std::make_shared<Lines>());
  subscriber->set_exporter_layer(std::make_unique<TableLayer>(journal));
  auto rt = make_runtime();
  ScopedDefaultSubscriber guard(subscriber);

  auto client = std::make_shared<ScriptedClient>();
  client->body = kReply;
  auto openai = OpenAiProvider::create(ProviderOptions{.api_key = "sk", .model = "gpt-4o"}, client);
  ASSERT_TRUE(openai);
  OpenAiCompatConfig config{.provider_name = "Acme", .base_url = "http://x", .api_key = "sk",
                            .default_model = "acme-1"};
  auto compat = OpenAiCompatProvider::create(config, client);

  struct Row {
    const char* label;
    std::function<Awaitable<std::string>()> call;
    std::string body;
    std::string outcome;
    std::vector<std::string> entries;
  };
  const std::string sse = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                          "data: {\"model\":\"x\"}\n";
  const Row rows[] = {
      {"OpenAI, one-shot", [&] { return complete_with(*openai); }, kReply, "ok",
       {"span INFO vornek_llm::providers::openai llm.complete provider=\"openai\" "
        "model=\"gpt-4o\"",
        "event DEBUG vornek_llm::providers::openai OpenAI completion request model=\"gpt-4o\" "
        "in=llm.complete",
        "record llm.complete duration_ms=*",
        "record llm.complete prompt_tokens=3 completion_tokens=2 total_tokens=5",
        "record llm.complete finish_reason=\"stop\"", "close llm.complete"}},
      {"OpenAI, streamed", [&] { return stream_with(*openai); }, sse, "2 items",
       {"span INFO vornek_llm::providers::openai llm.stream provider=\"openai\" model=\"gpt-4o\"",
        "event DEBUG vornek_llm::providers::openai OpenAI streaming request model=\"gpt-4o\" "
        "in=llm.stream",
        "record llm.stream duration_ms=*", "close llm.stream",
        "event WARN vornek_llm::providers::sse failed to parse OpenAI SSE chunk "
        "error=\"missing field `choices` at line 1 column 13\" data=\"{\"model\":\"x\"}\" in=-"}},
      {"compatible, one-shot", [&] { return complete_with(compat); }, kReply, "ok",
       {"span INFO vornek_llm::providers::openai_compat llm.complete provider=\"Acme\" "
        "model=\"acme-1\"",
        "event DEBUG vornek_llm::providers::openai_compat OpenAI-compat completion request "
        "provider=\"Acme\" model=\"acme-1\" in=llm.complete",
        "record llm.complete duration_ms=*",
        "record llm.complete prompt_tokens=3 completion_tokens=2 total_tokens=5",
        "record llm.complete finish_reason=\"stop\"", "close llm.complete"}},
      {"compatible, streamed", [&] { return stream_with(compat); }, sse, "2 items",
       {"span INFO vornek_llm::providers::openai_compat llm.stream provider=\"Acme\" "
        "model=\"acme-1\"",
        "event DEBUG vornek_llm::providers::openai_compat OpenAI-compat streaming request "
        "provider=\"Acme\" model=\"acme-1\" in=llm.stream",
        "record llm.stream duration_ms=*", "close llm.stream",
        "event WARN vornek_llm::providers::sse failed to parse OpenAI SSE chunk "
        "error=\"missing field `choices` at line 1 column 13\" data=\"{\"model\":\"x\"}\" in=-"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    client->body = row.body;
    EXPECT_EQ(value_of(*rt, row.call()), row.outcome);
    EXPECT_EQ(journal->take(), row.entries);
  }
  rt.reset();
}

// A failing status closes the span without the recorded values.
TEST(OpenAiSpans, AFailedCallRecordsNothing) {
  auto journal = std::make_shared<Journal>();
  auto subscriber = make_subscriber("info", std::make_shared<Lines>());
  subscriber->set_exporter_layer(std::make_unique<TableLayer>(journal));
  auto rt = make_runtime();
  ScopedDefaultSubscriber guard(subscriber);
  auto client = std::make_shared<ScriptedClient>();
  client->status = 401;
  auto openai = OpenAiProvider::create(ProviderOptions{.api_key = "sk"}, client);
  ASSERT_TRUE(openai);
  EXPECT_EQ(value_of(*rt, complete_with(*openai)), "authentication failed: authentication failed");
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"span INFO vornek_llm::providers::openai llm.complete "
                                      "provider=\"openai\" model=\"gpt-4.1\"",
                                      "close llm.complete"}));
  rt.reset();
}

}  // namespace openai_spans_test
