/*
 * Checks the process-wide side of telemetry: installing the global subscriber from environment
 * variables, swapping its exporter layer, and the errors when these are done in the wrong order.
 * Because installation cannot be undone, each scenario runs in its own child process and reports a
 * failure as text. A scenario sets the environment first, then installs, then emits events, and
 * reads both the captured standard error and the journal of a recording layer. Error texts are
 * checked in the ordinary process, as they touch no global state.
 */
#include "telemetry/global.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "telemetry/error.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace global_test {

using namespace vornek::telemetry;
using vornek::telemetry::testing::Journal;
using vornek::telemetry::testing::RecordingLayer;

namespace {

TEST(TelemetryError, DisplayTexts) {
  struct Row {
    TelemetryError error;
    TelemetryError::Kind kind;
    const char* text;
  } rows[] = {
      {TelemetryError::already_installed(), TelemetryError::Kind::AlreadyInstalled,
       "a global tracing subscriber is already installed"},
      {TelemetryError::reload_handle_not_installed(),
       TelemetryError::Kind::ReloadHandleNotInstalled,
       "vornek-telemetry's reload handle is not installed; call install_global_subscriber first"},
      {TelemetryError::reload("subscriber no longer exists"), TelemetryError::Kind::Reload,
       "reload handle error: subscriber no longer exists"},
      {TelemetryError::langfuse("missing public key"), TelemetryError::Kind::Langfuse,
       "langfuse error: missing public key"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.message(), row.text);
  }
}

// The process-wide subscriber can be installed once per process, so each scenario runs in a
// fresh child process (gtest's "threadsafe" death-test style re-executes the test binary). A
// scenario returns the text of its first failure, or nothing; the child's exit code carries the
// verdict and its standard error the explanation.
using Scenario = std::string (*)();

// EXPECT_EXIT runs the block in the child and the parent judges only the exit code; the empty
// pattern accepts whatever was printed. _Exit skips static destructors and exit handlers, so the
// explanation must be flushed before it. A Scenario is a plain function pointer, so the lambdas
// passed here can capture nothing.
void run_in_fresh_process(Scenario scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = scenario();
        if (!failure.empty()) std::fprintf(stderr, "scenario failed: %s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sends standard error to a file while alive (so it is no terminal) and returns what was written.
class StderrCapture {
 public:
  // Output buffered earlier is flushed first, so that it goes to the old target and not into the
  // file. The old descriptor is duplicated before dup2 replaces it, or it could not be put back.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  // Puts standard error back even when a scenario returns early through CHECK_THAT; after text()
  // it does nothing.
  ~StderrCapture() { restore(); }

  // Ends the capture before reading, so anything printed later goes to the real standard error.
  // Descriptor 2 shared its file position with file_, which therefore stands at the end of the
  // output until the rewind.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  // Safe to call twice: saved_ is negative once the old descriptor is back. The flush has to come
  // before dup2, or text still buffered would miss the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  // Duplicate of the original descriptor 2, owned by this object until restore() closes it; -1
  // afterwards.
  int saved_;
};

// Returns from the enclosing function, so it works only where a std::string can be returned. The
// message is built only on failure. A comma in the condition must lie inside parentheses, since
// braces do not stop the preprocessor from splitting arguments.
#define CHECK_THAT(condition, message) \
  do {                                 \
    if (!(condition)) return message;  \
  } while (false)

// A null argument removes the variable and any other value overwrites it, so a scenario never
// depends on what the test run inherited. Call it before the install that should see the values.
std::string set_environment(const char* log, const char* no_color) {
  if (log)
    setenv("VORNEK_LOG", log, 1);
  else
    unsetenv("VORNEK_LOG");
  if (no_color)
    setenv("NO_COLOR", no_color, 1);
  else
    unsetenv("NO_COLOR");
  return {};
}

// Used with regex_match, which must cover the whole text: a second line, such as the INFO event,
// or a colour code makes it fail.
const std::regex kWarnLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vornek::lifecycle: shown\n)");

// Installs with the given environment, then emits a WARN and an INFO event and an INFO span
// with a recording layer in the slot; returns (stderr text, layer journal).
std::pair<std::string, std::vector<std::string>> install_and_emit(const char* log,
                                                                  const char* no_color) {
  // The environment has to be in place before the install, and the capture starts before it too,
  // so anything the install itself prints is part of the returned text.
  set_environment(log, no_color);
  StderrCapture capture;
  auto journal = std::make_shared<Journal>();
  // A failed step is returned in place of the captured text, so the caller's check on that text
  // fails and shows it.
  if (!install_global_subscriber()) return {"install failed", {}};
  if (!set_exporter_layer(std::make_unique<RecordingLayer>(journal))) return {"set failed", {}};
  {
    // The span is created but not entered, which is why the journal shows the event with "span=-".
    // The block destroys it before the journal is read.
    auto span = VORNEK_SPAN(Level::Info, "vornek_llm", "llm.complete");
    VORNEK_WARN("vornek::lifecycle", "shown");
    VORNEK_INFO("vornek::lifecycle", "hidden");
  }
  return {capture.text(), journal->take()};
}

// In all three cases the WARN event gets through and the INFO event does not. NO_COLOR is set
// because the expected line contains no colour codes.
TEST(TelemetryInstallDeathTest, UnsetOrInvalidVariableMeansWarn) {
  for (Scenario scenario : {
           +[]() -> std::string {
             auto [text, journal] = install_and_emit(nullptr, "1");
             CHECK_THAT(std::regex_match(text, kWarnLine), "unexpected output: " + text);
             // Exactly one entry: the filter holds back the INFO span and the INFO event from the
             // exporter layer as well as from the console.
             CHECK_THAT(journal == std::vector<std::string>{"event shown span=-"},
                        "layer saw more");
             return {};
           },
           +[]() -> std::string {
             // One bad directive discards the valid ones with it.
             auto [text, journal] = install_and_emit("info,vornek=verbose", "1");
             CHECK_THAT(std::regex_match(text, kWarnLine), "unexpected output: " + text);
             CHECK_THAT(journal.size() == 1, "layer saw more");
             return {};
           },
           +[]() -> std::string {
             auto [text, journal] = install_and_emit("\xff", "1");
             CHECK_THAT(std::regex_match(text, kWarnLine), "unexpected output: " + text);
             return {};
           },
       }) {
    run_in_fresh_process(scenario);
  }
}

// Stricter than the unset case, which still lets WARN through: here even an ERROR span and an
// ERROR event reach neither the console nor the layer.
TEST(TelemetryInstallDeathTest, SetButEmptyVariableEnablesNothing) {
  run_in_fresh_process(+[]() -> std::string {
    set_environment("", "1");
    StderrCapture capture;
    auto journal = std::make_shared<Journal>();
    CHECK_THAT(install_global_subscriber().has_value(), "install failed");
    CHECK_THAT(set_exporter_layer(std::make_unique<RecordingLayer>(journal)).has_value(),
               "set failed");
    auto span = VORNEK_SPAN(Level::Error, "t", "s");
    VORNEK_ERROR("t", "hidden");
    std::string text = capture.text();
    CHECK_THAT(text.empty(), "printed: " + text);
    CHECK_THAT(journal->take().empty(), "the layer saw something");
    return {};
  });
}

// Standard error is a file here, not a terminal, yet colour is expected, so the variable alone
// decides.
TEST(TelemetryInstallDeathTest, ColourUnlessNoColorIsNonEmpty) {
  for (Scenario scenario : {
           +[]() -> std::string {
             auto [text, journal] = install_and_emit("warn", nullptr);
             CHECK_THAT(text.find("\x1b[33m WARN\x1b[0m") != std::string::npos,
                        "no colour: " + text);
             return {};
           },
           +[]() -> std::string {
             auto [text, journal] = install_and_emit("warn", "");
             CHECK_THAT(text.find("\x1b[33m WARN\x1b[0m") != std::string::npos,
                        "no colour: " + text);
             return {};
           },
           +[]() -> std::string {
             auto [text, journal] = install_and_emit("warn", "yes");
             // Looks for the escape byte itself, so a style on any part of the line is caught, not
             // only on the level.
             CHECK_THAT(text.find('\x1b') == std::string::npos, "colour: " + text);
             return {};
           },
       }) {
    run_in_fresh_process(scenario);
  }
}

// The variable changes to "off" between the two installs. If the second one applied it, the INFO
// event would vanish; its line shows that the first filter still holds.
TEST(TelemetryInstallDeathTest, SecondInstallSucceedsAndChangesNothing) {
  run_in_fresh_process(+[]() -> std::string {
    set_environment("info", "1");
    CHECK_THAT(!reload_handle_installed(), "handle before install");
    CHECK_THAT(install_global_subscriber().has_value(), "first install failed");
    CHECK_THAT(reload_handle_installed(), "no handle after install");
    set_environment("off", "1");
    CHECK_THAT(install_global_subscriber().has_value(), "second install failed");
    StderrCapture capture;
    VORNEK_INFO("t", "still info");
    std::string text = capture.text();
    // Compares only the end of the text, because the time stamp at its start is the real clock's.
    CHECK_THAT(text.ends_with("  INFO t: still info\n"), "unexpected output: " + text);
    return {};
  });
}

// Covers a layer's whole life: refused before the install, accepted after it, then replaced. The
// journals are shared with the layers, so they can still be read once a layer is gone.
TEST(TelemetryInstallDeathTest, ExporterLayerNeedsAnInstalledSubscriberAndIsReplaced) {
  run_in_fresh_process(+[]() -> std::string {
    set_environment("info", "1");
    auto early = std::make_shared<Journal>();
    auto refused = set_exporter_layer(std::make_unique<RecordingLayer>(early));
    CHECK_THAT(!refused && refused.error().kind() == TelemetryError::Kind::ReloadHandleNotInstalled,
               "set before install did not fail");
    CHECK_THAT(refused.error().message() ==
                   "vornek-telemetry's reload handle is not installed; call "
                   "install_global_subscriber first",
               "wrong text: " + refused.error().message());
    // Ownership passed into the call, so a refused layer is destroyed by the time it returns and
    // is not kept for a later install.
    CHECK_THAT(early->destroyed, "the refused layer was not dropped");

    CHECK_THAT(install_global_subscriber().has_value(), "install failed");
    StderrCapture capture;
    auto first = std::make_shared<Journal>();
    auto second = std::make_shared<Journal>();
    CHECK_THAT(set_exporter_layer(std::make_unique<RecordingLayer>(first)).has_value(),
               "first set");
    VORNEK_INFO("t", "one");
    CHECK_THAT(set_exporter_layer(std::make_unique<RecordingLayer>(second)).has_value(),
               "second set");
    // Replacing a layer destroys the old one before the call returns; nothing more has to be
    // emitted first.
    CHECK_THAT(first->destroyed, "the first layer's clean-up has not run");
    VORNEK_INFO("t", "two");
    // Each journal holds only the event sent while its layer was in place: "one" before the swap
    // and "two" after it.
    CHECK_THAT(first->take() == std::vector<std::string>{"event one span=-"}, "first layer");
    CHECK_THAT(second->take() == std::vector<std::string>{"event two span=-"}, "second layer");
    return {};
  });
}

// A default set directly takes the one global place but stores no reload handle. The install
// therefore fails, and set_exporter_layer fails too, although a subscriber exists.
TEST(TelemetryInstallDeathTest, InstallFailsWhenAnotherDefaultWasSetFirst) {
  run_in_fresh_process(+[]() -> std::string {
    set_environment("info", "1");
    SubscriberOptions options;
    // Discards console output, as this scenario checks only the returned errors.
    options.console.writer = [](std::string_view) {};
    CHECK_THAT(set_global_default(std::make_shared<Subscriber>(std::move(options))).has_value(),
               "set_global_default failed");
    auto installed = install_global_subscriber();
    CHECK_THAT(!installed && installed.error().kind() == TelemetryError::Kind::AlreadyInstalled,
               "install did not fail");
    CHECK_THAT(installed.error().message() == "a global tracing subscriber is already installed",
               "wrong text");
    CHECK_THAT(!reload_handle_installed(), "a handle was stored");
    auto journal = std::make_shared<Journal>();
    auto set = set_exporter_layer(std::make_unique<RecordingLayer>(journal));
    CHECK_THAT(!set && set.error().kind() == TelemetryError::Kind::ReloadHandleNotInstalled,
               "set_exporter_layer did not fail");
    return {};
  });
}

}  // namespace

}  // namespace global_test
