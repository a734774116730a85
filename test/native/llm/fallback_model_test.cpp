// The fallback wrapper: which models are called, what is returned and what is logged.

#include "llm/fallback_model.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "event_capture.hpp"
#include "scripted_model.hpp"

namespace fallback_model_test {

namespace {

using namespace vornek::llm;
using vornek::llm::testing::EventCapture;
using vornek::llm::testing::request_saying;
using vornek::llm::testing::response_saying;
using vornek::llm::testing::ScriptedAnswer;
using vornek::llm::testing::ScriptedModel;
using vornek::llm::testing::ScriptedStreamAnswer;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

using Outcome = std::expected<ModelResponse, LlmError>;

LlmError status_error(std::uint16_t status) {
  ProviderHttpDetails details;
  details.provider = "acme";
  details.status = status;
  details.endpoint = "https://acme.test";
  details.detail = "down";
  return LlmError::provider_http(std::move(details));
}

// Flattens a completion to one string: "ok " and the content, or the bare error message. The model
// is taken by value, so the coroutine frame shares ownership of it until the call has finished.
Awaitable<std::string> complete_with(std::shared_ptr<CompletionModel> model) {
  auto call = model->complete(request_saying("q"));
  Outcome outcome = co_await std::move(call);
  co_return outcome ? "ok " + outcome->content.value_or("") : outcome.error().message();
}

// Flattens a stream to one string that shows where an error happened. A failure to open gives the
// bare message, whereas an error inside an open stream stands in angle brackets after the "stream
// " prefix, between the deltas that surround it.
Awaitable<std::string> stream_with(std::shared_ptr<CompletionModel> model) {
  auto opening = model->stream(request_saying("q"));
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error().message();
  std::string seen;
  for (;;) {
    auto next = (*opened)->next();
    auto item = co_await std::move(next);
    // Only an empty item ends the loop. An error item is recorded and reading goes on, so anything
    // a stream delivers after an error would show up in the result.
    if (!item) break;
    seen += *item ? (*item)->delta.value_or("") : "<" + item->error().message() + ">";
  }
  co_return "stream " + seen;
}

}  // namespace

// Each row runs one completion through a chain of scripted models and checks the text returned,
// the number of calls to each model and the log lines. Timeouts, rate limits and HTTP 503 pass the
// request on to the next model; a success, an authentication error, HTTP 400 or a content policy
// error ends the walk at once.
TEST(FallbackModel, WhoIsCalledWhatComesBackAndWhatIsLogged) {
  EventCapture events("info");
  auto rt = make_runtime();
  struct Row {
    const char* name;
    std::vector<Outcome> outcomes;  // one per model, named a, b, c, ...
    // Expected call counts in the order of the outcomes; 0 marks a model the walk must not reach.
    std::vector<std::size_t> calls;
    std::string outcome;
    // One line per move from a model to the next. The last model has no successor, so its failure
    // logs nothing: three transient failures give two lines, and a single failing model gives
    // none.
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"first succeeds", {response_saying("A"), response_saying("B")}, {1, 0}, "ok A", {}},
      {"timeout on a, b answers",
       {std::unexpected(LlmError::timeout(5)), response_saying("B"), response_saying("C")},
       {1, 1, 0},
       "ok B",
       {"INFO vornek_llm::fallback fallback: provider a failed, trying b error=\"timed out after "
        "5ms\""}},
      {"auth on a is final",
       {std::unexpected(LlmError::auth("k")), response_saying("B")},
       {1, 0},
       "authentication failed: k",
       {}},
      {"HTTP 400 on a is final",
       {std::unexpected(status_error(400)), response_saying("B")},
       {1, 0},
       "acme HTTP 400 at https://acme.test: down",
       {}},
      {"all transient: the last error",
       {std::unexpected(LlmError::timeout(1)), std::unexpected(LlmError::rate_limited()),
        std::unexpected(status_error(503))},
       {1, 1, 1},
       "acme HTTP 503 at https://acme.test: down",
       {"INFO vornek_llm::fallback fallback: provider a failed, trying b error=\"timed out after "
        "1ms\"",
        "INFO vornek_llm::fallback fallback: provider b failed, trying c error=\"rate limited\""}},
      {"transient then final stops the walk",
       {std::unexpected(LlmError::timeout(1)), std::unexpected(LlmError::content_policy("no")),
        response_saying("C")},
       {1, 1, 0},
       "content policy violation: no",
       {"INFO vornek_llm::fallback fallback: provider a failed, trying b error=\"timed out after "
        "1ms\""}},
      {"one model, transient",
       {std::unexpected(LlmError::timeout(4))},
       {1},
       "timed out after 4ms",
       {}},
      {"one model, success", {response_saying("A")}, {1}, "ok A", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both lists point to the same objects. This one keeps the concrete type, which is needed
    // afterwards to ask for calls() and requests().
    std::vector<std::shared_ptr<ScriptedModel>> scripted;
    std::vector<std::shared_ptr<CompletionModel>> models;
    for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
      // Index 0 becomes "a", 1 becomes "b" and so on, which are the names the expected log lines
      // use.
      scripted.push_back(ScriptedModel::always(std::string(1, char('a' + i)), row.outcomes[i]));
      models.push_back(scripted.back());
    }
    auto fallback = FallbackModel::create(models);
    EXPECT_EQ(value_of(*rt, complete_with(fallback)), row.outcome);
    std::vector<std::size_t> calls;
    for (const auto& model : scripted) calls.push_back(model->calls());
    EXPECT_EQ(calls, row.calls);
    // Taking the lines also clears them, so each row has to do it even when it expects none;
    // otherwise leftovers would be counted against the next row.
    EXPECT_EQ(events.take(), row.events);
    // Every model that was called got the caller's request.
    for (const auto& model : scripted)
      for (const ModelRequest& seen : model->requests()) EXPECT_EQ(seen, request_saying("q"));
    // The wrapper's id is the first model's, whichever served the call.
    EXPECT_EQ(fallback->model_id(), "a");
  }
  rt.reset();
}

TEST(FallbackModel, StreamSkipsAModelThatCannotOpen) {
  EventCapture events("info");
  auto rt = make_runtime();
  // The scripted model wants a completion answer too, but this test only opens streams.
  auto unused = [](const ModelRequest&, std::size_t) {
    return ScriptedAnswer{response_saying("")};
  };
  auto busy = std::make_shared<ScriptedModel>(
      "busy", unused, [](const ModelRequest&, std::size_t) -> ScriptedStreamAnswer {
        // Returning the error in place of a list of items makes the opening itself fail, which is
        // the case the wrapper can still recover from.
        return std::unexpected(status_error(503));
      });
  auto flaky = std::make_shared<ScriptedModel>(
      "flaky", unused, [](const ModelRequest&, std::size_t) -> ScriptedStreamAnswer {
        // Here the opening succeeds and the error arrives as the second item, after "x" has
        // already reached the caller.
        return std::vector<CompletionStreamItem>{StreamChunk{.delta = "x"},
                                                 std::unexpected(LlmError::timeout(3))};
      });
  auto spare = std::make_shared<ScriptedModel>(
      "spare", unused, [](const ModelRequest&, std::size_t) -> ScriptedStreamAnswer {
        return std::vector<CompletionStreamItem>{StreamChunk{.delta = "y"}};
      });
  // The 503 is skipped; the error inside flaky's open stream is the caller's, not a reason to
  // move on to spare.
  EXPECT_EQ(value_of(*rt, stream_with(FallbackModel::create({busy, flaky, spare}))),
            "stream x<timed out after 3ms>");
  EXPECT_EQ(busy->calls(), 1u);
  EXPECT_EQ(flaky->calls(), 1u);
  EXPECT_EQ(spare->calls(), 0u);
  // A single line, for the move from busy to flaky. The timeout inside flaky's stream causes no
  // move and so leaves no line.
  EXPECT_EQ(events.take(), std::vector<std::string>{
                               "INFO vornek_llm::fallback fallback: provider busy failed, trying "
                               "flaky error=\"acme HTTP 503 at https://acme.test: down\""});
  rt.reset();
}

// The error returned keeps its own kind and text; the errors of the models tried before it hang
// off it as causes, newest first, each unchanged.
Awaitable<std::vector<std::string>> error_chain(std::shared_ptr<CompletionModel> model,
                                                bool streaming) {
  // Stays empty when the call succeeds, which makes the resulting chain empty as well.
  std::optional<LlmError> error;
  if (streaming) {
    auto opening = model->stream(request_saying("q"));
    auto opened = co_await std::move(opening);
    if (!opened) error.emplace(std::move(opened.error()));
  } else {
    auto call = model->complete(request_saying("q"));
    Outcome outcome = co_await std::move(call);
    if (!outcome) error.emplace(std::move(outcome.error()));
  }
  std::vector<std::string> chain;
  // Starts at the returned error and follows cause() until it gives null. The messages are copied
  // out as strings, so the result does not depend on the error, which dies with this coroutine.
  for (const LlmError* e = error ? &*error : nullptr; e != nullptr; e = e->cause())
    chain.push_back(e->message());
  co_return chain;
}

// Runs every row twice, through complete and through stream, and expects the same chain from both.
TEST(FallbackModel, TheReturnedErrorChainsTheEarlierModelsErrors) {
  auto rt = make_runtime();
  struct Row {
    const char* name;
    std::vector<Outcome> outcomes;
    std::vector<std::string> chain;
  };
  // In the first row a times out, b is rate limited and c answers 503, so the chain reads c, b, a.
  // Models after a final error are not called and add nothing.
  const Row rows[] = {
      {"all transient",
       {std::unexpected(LlmError::timeout(1)), std::unexpected(LlmError::rate_limited(2000)),
        std::unexpected(status_error(503))},
       {"acme HTTP 503 at https://acme.test: down", "rate limited: retry after 2000ms",
        "timed out after 1ms"}},
      {"a final error after a transient one",
       {std::unexpected(LlmError::timeout(1)), std::unexpected(LlmError::auth("k")),
        response_saying("C")},
       {"authentication failed: k", "timed out after 1ms"}},
      {"a final error first has no cause",
       {std::unexpected(LlmError::auth("k")), response_saying("B")},
       {"authentication failed: k"}},
      {"one model", {std::unexpected(status_error(503))}, {"acme HTTP 503 at https://acme.test: down"}},
      {"success after failures", {std::unexpected(LlmError::timeout(1)), response_saying("B")}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::shared_ptr<CompletionModel>> models;
    std::vector<std::shared_ptr<CompletionModel>> streaming;
    for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
      const std::string id(1, char('a' + i));
      models.push_back(ScriptedModel::always(id, row.outcomes[i]));
      // A copy for the lambda to capture by value, so that the scripted model owns its answer.
      Outcome outcome = row.outcomes[i];
      streaming.push_back(std::make_shared<ScriptedModel>(
          id, [](const ModelRequest&, std::size_t) { return ScriptedAnswer{response_saying("")}; },
          [outcome](const ModelRequest&, std::size_t) -> ScriptedStreamAnswer {
            if (!outcome) return std::unexpected(outcome.error());
            // An empty but open stream stands for success; error_chain looks only at the opening
            // and reads no items.
            return std::vector<CompletionStreamItem>{};
          }));
    }
    EXPECT_EQ(value_of(*rt, error_chain(FallbackModel::create(models), false)), row.chain);
    EXPECT_EQ(value_of(*rt, error_chain(FallbackModel::create(streaming), true)), row.chain);
  }
  // The kind and fields of the returned error are the last model's own.
  auto last = value_of(*rt, [](std::shared_ptr<CompletionModel> m) -> Awaitable<LlmError::Kind> {
    // The model comes in as a parameter because parameters are kept in the coroutine frame, while
    // captures would live only as long as the lambda object itself.
    auto call = m->complete(request_saying("q"));
    Outcome outcome = co_await std::move(call);
    // Reading the error without a check relies on both models being scripted to fail.
    co_return outcome.error().kind();
  }(FallbackModel::create({ScriptedModel::always("a", std::unexpected(LlmError::timeout(1))),
                           ScriptedModel::always("b", std::unexpected(status_error(503)))})));
  EXPECT_EQ(last, LlmError::Kind::ProviderHttp);
  rt.reset();
}

// Creating the wrapper from an empty list succeeds and yields a usable object with an empty id.
// The error appears only when a completion or a stream is requested, with the same message for
// both.
TEST(FallbackModel, AnEmptyListFailsEachCall) {
  auto rt = make_runtime();
  auto empty = FallbackModel::create({});
  EXPECT_EQ(empty->model_id(), "");
  EXPECT_EQ(value_of(*rt, complete_with(empty)),
            "invalid input: at least one provider must be present");
  EXPECT_EQ(value_of(*rt, stream_with(empty)),
            "invalid input: at least one provider must be present");
  rt.reset();
}

}  // namespace fallback_model_test
