// The spans and debug events of the Azure provider, of a vendor preset and of Gemini, one-shot and
// streamed, successful and failing: names, targets, levels and the fields each carries when
// it closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/gemini.hpp"
#include "llm/providers/openai_presets.hpp"
#include "scripted_transport.hpp"
#include "span_lines.hpp"

namespace cloud_spans_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::failing;
using vornek::llm::testing::scripted;
using vornek::llm::testing::ScriptedClient;
using vornek::llm::testing::ScriptedReply;
using vornek::llm::testing::span_lines;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// Serves the Azure and the Groq rows. Its model, gpt-4o, appears in no expected line, which shows
// that spans are named from the request or the provider and not from the reply.
constexpr const char* kReply =
    R"({"model":"gpt-4o","choices":[{"message":{"content":"a"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";

// The deployment dep-1 shows up in the debug event, and also as the span's model when the request
// names none.
std::shared_ptr<CompletionModel> azure_model(std::shared_ptr<HttpClient> transport) {
  return *AzureOpenAiProvider::create({"res", "dep-1", {.api_key = "k"}, {}}, transport);
}
// No model is given, so the rows without a request model show the preset's own default,
// llama-3.3-70b-versatile.
std::shared_ptr<CompletionModel> groq_model(std::shared_ptr<HttpClient> transport) {
  return *GroqProvider::create({.api_key = "k"}, transport);
}

// The finish reason is recorded as received, so it stays in capitals here, unlike the lower-case
// stop of the reply above. The modelVersion is not used in the span.
constexpr const char* kGeminiReply =
    R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7},)"
    R"("modelVersion":"gemini-2.5-flash-001"})";

// Without a model in the options, the expected lines show gemini-2.5-flash unless the request
// names another.
std::shared_ptr<CompletionModel> gemini_model(std::shared_ptr<HttpClient> transport) {
  return *GeminiProvider::create({.api_key = "k"}, transport);
}

// Each row makes one call and compares the captured lines in order. The debug event is emitted
// while the span is open and so comes first; the span's line follows when it closes with the
// fields gathered by then.
TEST(CloudSpans, SpansAndEvents) {
  struct Row {
    const char* label;
    // A factory rather than a finished model, because each row needs a provider built around a
    // transport with that row's reply.
    std::function<std::shared_ptr<CompletionModel>(std::shared_ptr<HttpClient>)> make;
    bool stream;
    ScriptedReply reply;
    std::optional<std::string> model;  // the request's
    std::vector<std::string> lines;
  };
  // Targets the lines are expected under. The Groq rows use the compatible provider's target,
  // since the preset adds only its name in the provider field.
  const std::string azure = "vornek_llm::providers::azure";
  const std::string compat = "vornek_llm::providers::openai_compat";
  const std::string gemini = "vornek_llm::providers::gemini";
  // Success adds duration_ms, and a one-shot success also adds token counts and the finish reason.
  // The streams here end at [DONE] without a chunk, so they have a duration but no counts. A
  // failed call keeps just the provider and model that were set at the start. <ms> stands for the
  // measured time, which differs from run to run. The Azure event names the deployment even when
  // the request asks for model m, while the other events name the model in use.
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
  // One runtime serves the whole table; the model and its transport are built anew for each row,
  // so no reply carries over.
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto model = row.make(scripted(row.reply));
    // The request has no messages, since the lines depend on the model name and the reply alone.
    ModelRequest request;
    request.model = row.model;
    // Compares whole lists, so an extra line fails the row just as a missing one does.
    EXPECT_EQ(span_lines(*runtime, *model, request, row.stream), row.lines);
  }
}

}  // namespace

}  // namespace cloud_spans_test
