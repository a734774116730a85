// The spans and debug events of the Azure provider, of a vendor preset and of Gemini, one-shot and
// streamed, successful and failing: names, targets, levels and the fields each carries when
// it closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../telemetry/test_support.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/gemini.hpp"
#include "llm/providers/openai_presets.hpp"
#include "scripted_transport.hpp"
#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/recorded_field.hpp"

namespace cloud_spans_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::failing;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedReply;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
namespace telemetry = vornek::telemetry;

std::string span_level_text(telemetry::Level level) {
  switch (level) {
    case telemetry::Level::Error:
      return "ERROR";
    case telemetry::Level::Warn:
      return "WARN";
    case telemetry::Level::Info:
      return "INFO";
    case telemetry::Level::Debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

// Writes each event as "event LEVEL target: message [span] fields" and each span, when it
// closes, as "span LEVEL target: name fields"; a duration reads "<ms>", being a clock reading.
class SpanTable final : public telemetry::Layer {
 public:
  explicit SpanTable(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}

  void on_event(const telemetry::Event& event, const telemetry::Context& context) override {
    std::string line = "event " + span_level_text(event.metadata.level) + " " +
                       std::string(event.metadata.target) + ": " + std::string(event.message);
    if (auto span = context.span(event.span)) line += " [" + std::string(span->name()) + "]";
    for (const auto& field : event.fields) {
      line += " " + std::string(field.name) + "=";
      telemetry::append_value_text(field.value, line);
    }
    add(std::move(line));
  }
  void on_close(telemetry::SpanId id, const telemetry::Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    std::string line = "span " + span_level_text(span->metadata().level) + " " +
                       std::string(span->metadata().target) + ": " + std::string(span->name());
    span->with_fields([&](const std::vector<telemetry::RecordedField>& fields) {
      for (const auto& field : fields)
        line +=
            " " + field.name + "=" + (field.name == "duration_ms" ? "<ms>" : field.value.text());
    });
    add(std::move(line));
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    out_->push_back(std::move(line));
  }
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> out_;
};

constexpr const char* kReply =
    R"({"model":"gpt-4o","choices":[{"message":{"content":"a"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";

std::shared_ptr<CompletionModel> azure_model(std::shared_ptr<HttpClient> transport) {
  return *AzureOpenAiProvider::create({"res", "dep-1", {.api_key = "k"}, {}}, transport);
}
std::shared_ptr<CompletionModel> groq_model(std::shared_ptr<HttpClient> transport) {
  return *GroqProvider::create({.api_key = "k"}, transport);
}

constexpr const char* kGeminiReply =
    R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7},)"
    R"("modelVersion":"gemini-2.5-flash-001"})";

std::shared_ptr<CompletionModel> gemini_model(std::shared_ptr<HttpClient> transport) {
  return *GeminiProvider::create({.api_key = "k"}, transport);
}

TEST(CloudSpans, SpansAndEvents) {
  struct Row {
    const char* label;
    std::function<std::shared_ptr<CompletionModel>(std::shared_ptr<HttpClient>)> make;
    bool stream;
    ScriptedReply reply;
    std::optional<std::string> model;  // the request's
    std::vector<std::string> lines;
  };
  const std::string azure = "vornek_llm::providers::azure";
  const std::string compat = "vornek_llm::providers::openai_compat";
  const std::string gemini = "vornek_llm::providers::gemini";
  const Row rows[] = {
      {"azure complete: the request's model names the span only",
       azure_model,
       false,
       {.body = kReply},
       "m",
       {"event DEBUG " + azure +
            ": Azure OpenAI completion request [llm.complete] deployment=dep-1",
        "span INFO " + azure +
            ": llm.complete provider=azure model=m duration_ms=<ms> prompt_tokens=3 "
            "completion_tokens=4 total_tokens=7 finish_reason=stop"}},
      {"azure complete that fails records nothing",
       azure_model,
       false,
       {.status = 500},
       std::nullopt,
       {"event DEBUG " + azure +
            ": Azure OpenAI completion request [llm.complete] deployment=dep-1",
        "span INFO " + azure + ": llm.complete provider=azure model=dep-1"}},
      {"azure stream",
       azure_model,
       true,
       {.body = "data: [DONE]\n\n"},
       std::nullopt,
       {"event DEBUG " + azure + ": Azure OpenAI streaming request [llm.stream] deployment=dep-1",
        "span INFO " + azure + ": llm.stream provider=azure model=dep-1 duration_ms=<ms>"}},
      {"azure stream that fails",
       azure_model,
       true,
       {.status = 401},
       std::nullopt,
       {"event DEBUG " + azure + ": Azure OpenAI streaming request [llm.stream] deployment=dep-1",
        "span INFO " + azure + ": llm.stream provider=azure model=dep-1"}},
      {"a preset is the compatible provider under its own name",
       groq_model,
       false,
       {.body = kReply},
       std::nullopt,
       {"event DEBUG " + compat +
            ": OpenAI-compat completion request [llm.complete] provider=groq "
            "model=llama-3.3-70b-versatile",
        "span INFO " + compat +
            ": llm.complete provider=groq model=llama-3.3-70b-versatile duration_ms=<ms> "
            "prompt_tokens=3 completion_tokens=4 total_tokens=7 finish_reason=stop"}},
      {"a preset's stream",
       groq_model,
       true,
       {.body = "data: [DONE]\n\n"},
       "own",
       {"event DEBUG " + compat +
            ": OpenAI-compat streaming request [llm.stream] provider=groq model=own",
        "span INFO " + compat + ": llm.stream provider=groq model=own duration_ms=<ms>"}},
      {"gemini complete: the request's model names the span and the event",
       gemini_model,
       false,
       {.body = kGeminiReply},
       "B",
       {"event DEBUG " + gemini + ": Gemini completion request [llm.complete] model=B",
        "span INFO " + gemini +
            ": llm.complete provider=gemini model=B duration_ms=<ms> prompt_tokens=3 "
            "completion_tokens=4 total_tokens=7 finish_reason=STOP"}},
      {"gemini complete that fails records nothing",
       gemini_model,
       false,
       {.status = 403},
       std::nullopt,
       {"event DEBUG " + gemini +
            ": Gemini completion request [llm.complete] model=gemini-2.5-flash",
        "span INFO " + gemini + ": llm.complete provider=gemini model=gemini-2.5-flash"}},
      {"gemini stream",
       gemini_model,
       true,
       {.body = "data: [DONE]\n"},
       "B",
       {"event DEBUG " + gemini + ": Gemini streaming request [llm.stream] model=B",
        "span INFO " + gemini + ": llm.stream provider=gemini model=B duration_ms=<ms>"}},
      {"gemini stream that fails",
       gemini_model,
       true,
       {.status = 404},
       std::nullopt,
       {"event DEBUG " + gemini + ": Gemini streaming request [llm.stream] model=gemini-2.5-flash",
        "span INFO " + gemini + ": llm.stream provider=gemini model=gemini-2.5-flash"}},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto model = row.make(scripted(row.reply));
    ModelRequest request;
    request.model = row.model;
    auto lines = std::make_shared<std::vector<std::string>>();
    auto subscriber =
        telemetry::testing::make_subscriber("debug", std::make_shared<telemetry::testing::Lines>());
    subscriber->set_exporter_layer(std::make_unique<SpanTable>(lines));
    {
      telemetry::ScopedDefaultSubscriber guard(subscriber);
      if (row.stream) {
        auto stream = value_of(*runtime, model->stream(request));
        // The stream outlives its span, which closes once the status is known.
        if (stream) (void)value_of(*runtime, (*stream)->next());
      } else {
        (void)value_of(*runtime, model->complete(request));
      }
    }
    EXPECT_EQ(*lines, row.lines);
  }
}

}  // namespace

}  // namespace cloud_spans_test
