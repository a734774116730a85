/*
 * Checks how JSON is turned back into typed events by readers looked up under an event type name.
 * Built-in readers enter the table through the ensure calls, test readers through
 * register_event_deserializer, and try_deserialize_event answers with an event or null. The table
 * is shared by the whole process and keeps its entries between tests, so the check for absent
 * readers needs its own process and the other registrations use names of their own.
 * SerializedEvent relies on the same look-up and falls back to a DynamicEvent.
 */
#include "events/deserializer_registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "events/dynamic_event.hpp"
#include "events/input_request_event.hpp"
#include "events/serialized_event.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"

namespace deserializer_registry_test {

using namespace vornek::events;
using Json = nlohmann::json;

namespace {

// Tags the value with its own key, so a test can tell which reader ran: reading 1 gives
// {"data":{"one":1}} here, while reader_two puts the value under "two".
EventBox reader_one(Json value) {
  return std::make_unique<StartEvent>(Json{{"one", value}});
}
EventBox reader_two(Json value) {
  return std::make_unique<StartEvent>(Json{{"two", value}});
}
// Declines whatever it is given, to show that a registered reader may itself answer null.
EventBox reader_none(Json) {
  return nullptr;
}

}  // namespace

// Until something ensures them (an event loop does when it examines an event), the registry knows
// no reader for the system's own names; ensuring one brings only that one. Answers the first
// broken expectation, or null.
const char* built_in_readers_come_when_ensured() {
  // Both payloads are well formed for their readers, so a null answer below means that the reader
  // is absent, not that the value was refused.
  const Json stop{{"result", 1}};
  const Json request{{"request_id", "r"}, {"prompt", "p"}, {"metadata", 1}};
  // The look-ups for absent readers have to come before the matching ensure call, since a reader
  // stays registered once ensured.
  if (try_deserialize_event("vornek::StopEvent", stop))
    return "a StopEvent reader before any was ensured";
  if (try_deserialize_event("vornek::InputRequestEvent", request))
    return "an InputRequestEvent reader before any was ensured";
  ensure_stop_event_deserializer();
  if (!try_deserialize_event("vornek::StopEvent", stop)) return "no StopEvent reader once ensured";
  if (try_deserialize_event("vornek::InputRequestEvent", request))
    return "ensuring the StopEvent reader brought the InputRequestEvent reader";
  ensure_input_request_event_deserializer();
  if (!try_deserialize_event("vornek::InputRequestEvent", request))
    return "no InputRequestEvent reader once ensured";
  return nullptr;
}

// Any earlier test of this binary may have run an event loop, so the check runs in a fresh child
// process (gtest's "threadsafe" death-test style re-executes the test binary); the child's exit
// code carries the verdict and its standard error the reason.
TEST(EventDeserializerDeathTest, BuiltInReadersAreUnknownUntilEnsured) {
  // gtest restores its flags after each test, so this choice of style does not carry over to
  // others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null answer becomes exit code 0 and a message becomes 1. _Exit skips static destructors and
  // the usual flushing of streams, which is why stderr is flushed explicitly just before it.
  EXPECT_EXIT(
      {
        const char* failure = built_in_readers_come_when_ensured();
        if (failure) std::fprintf(stderr, "%s\n", failure);
        std::fflush(stderr);
        std::_Exit(failure ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EventDeserializer, BuiltInReadersOnlyOnceEnsured) {
  // Each reader is ensured twice to show that repeating the call does no harm, and ensured here at
  // all so that the test does not depend on which tests ran earlier.
  ensure_stop_event_deserializer();
  ensure_stop_event_deserializer();
  ensure_input_request_event_deserializer();
  ensure_input_request_event_deserializer();

  struct Case {
    const char* name;
    const char* type_name;
    Json value;
    bool reads;
    Json expected;  // the event's JSON form when it reads
  };
  // Objects are matched by key and extra keys are dropped; arrays are matched by position and must
  // have exactly the right length, so [{"a":1}] reads as a result of {"a":1}. Null counts as a
  // value while a missing key does not: {"result":null} reads, {"other":1} fails. The same holds
  // for metadata, which may be null but not left out.
  const Case cases[] = {
      {"stop: other keys ignored", "vornek::StopEvent", Json{{"result", 5}, {"other", 6}}, true,
       Json{{"result", 5}}},
      {"stop: one element", "vornek::StopEvent", Json::array({Json{{"a", 1}}}), true,
       Json{{"result", Json{{"a", 1}}}}},
      {"stop: null result", "vornek::StopEvent", Json{{"result", nullptr}}, true,
       Json{{"result", nullptr}}},
      {"stop: no result", "vornek::StopEvent", Json{{"other", 1}}, false, {}},
      {"stop: empty array", "vornek::StopEvent", Json::array(), false, {}},
      {"stop: two elements", "vornek::StopEvent", Json::array({1, 2}), false, {}},
      {"stop: string", "vornek::StopEvent", Json("result"), false, {}},
      {"stop: number", "vornek::StopEvent", Json(1), false, {}},
      {"stop: null", "vornek::StopEvent", Json(), false, {}},
      {"request: null metadata", "vornek::InputRequestEvent",
       Json{{"request_id", "r"}, {"prompt", "p"}, {"metadata", nullptr}, {"x", 1}}, true,
       Json{{"request_id", "r"}, {"prompt", "p"}, {"metadata", nullptr}}},
      {"request: no metadata",
       "vornek::InputRequestEvent",
       Json{{"request_id", "r"}, {"prompt", "p"}},
       false,
       {}},
      {"request: numeric id",
       "vornek::InputRequestEvent",
       Json{{"request_id", 1}, {"prompt", "p"}, {"metadata", 1}},
       false,
       {}},
      {"request: array", "vornek::InputRequestEvent", Json::array({"r", "p", Json::array({1})}),
       true, Json{{"request_id", "r"}, {"prompt", "p"}, {"metadata", Json::array({1})}}},
      {"request: array with numeric prompt",
       "vornek::InputRequestEvent",
       Json::array({"r", 2, nullptr}),
       false,
       {}},
      {"request: short array", "vornek::InputRequestEvent", Json::array({"r", "p"}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBox event = try_deserialize_event(c.type_name, c.value);
    ASSERT_EQ(event != nullptr, c.reads);
    // A refused value has no event to inspect, so the expected JSON of such a case goes unused.
    if (!c.reads) continue;
    EXPECT_EQ(event->event_type(), c.type_name);
    EXPECT_EQ(event->to_json(), c.expected);
    // The name and JSON alone would also match a DynamicEvent carrying the same data; the cast
    // shows that the concrete type was built.
    if (std::string_view(c.type_name) == "vornek::StopEvent")
      EXPECT_NE(event->as<StopEvent>(), nullptr);
    else
      EXPECT_NE(event->as<InputRequestEvent>(), nullptr);
  }
}

TEST(EventDeserializer, StopEventReadFailureSaysWhy) {
  // Calls the event's own function instead of the registry, because a registry look-up answers
  // only null and loses the reason. The message depends on how the array is wrong: one that is too
  // short names the expected count, one that is too long asks for fewer elements.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"other", 1}}, "missing field `result`"},
      {Json::array(), "invalid length 0, expected struct StopEvent with 1 element"},
      {Json::array({1, 2}), "invalid length 2, expected fewer elements in array"},
      {Json("x"), "invalid type: string \"x\", expected struct StopEvent"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message);
    auto read = StopEvent::deserialize_from_value(value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
  }
  // The prompt and metadata are missing too, yet the reported error is the wrong type of
  // request_id.
  auto read = InputRequestEvent::deserialize_from_value(Json{{"request_id", 1}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(StopEvent::deserialize_from_value(Json::array({3}))->result(), Json(3));
  EXPECT_EQ(
      StopEvent::deserialize_from_value(Json{{"result", 5}, {"x", Json::array({1})}})->result(),
      Json(5));
  EXPECT_EQ(StopEvent::deserialize_from_value(Json{{"result", nullptr}})->result(), Json());
}

TEST(EventDeserializer, LaterRegistrationReplacesTheReader) {
  // An unknown name is an ordinary null answer, not an error.
  EXPECT_FALSE(try_deserialize_event("test::never.registered", Json(1)));
  register_event_deserializer("test::replaced", reader_one);
  EXPECT_EQ(try_deserialize_event("test::replaced", Json(1))->to_json(),
            (Json{{"data", Json{{"one", 1}}}}));
  register_event_deserializer("test::replaced", reader_two);
  // Registering null is ignored rather than removing the entry: reader_two still answers, and the
  // value 2 comes back under "two".
  register_event_deserializer("test::replaced", nullptr);
  EXPECT_EQ(try_deserialize_event("test::replaced", Json(2))->to_json(),
            (Json{{"data", Json{{"two", 2}}}}));
  register_event_deserializer("test::declined", reader_none);
  // A declining reader looks the same to the caller as a name without a reader.
  EXPECT_FALSE(try_deserialize_event("test::declined", Json(1)));
}

TEST(EventDeserializer, SerializedEventComesBackTypedOrDynamic) {
  register_event_deserializer("test::serialized.typed", reader_one);
  auto typed = SerializedEvent::from_event(DynamicEvent("test::serialized.typed", Json(4)), "s1");
  EXPECT_EQ(typed.event_type, "test::serialized.typed");
  EXPECT_EQ(typed.data.get(), Json(4));
  EXPECT_EQ(typed.source_step, "s1");
  // The event went in as a DynamicEvent but comes out as a StartEvent, because the reader
  // registered under its type name decides what gets built.
  EXPECT_NE(typed.into_event()->as<StartEvent>(), nullptr);

  // No reader is registered here for this name, so the way back gives a DynamicEvent. The C++ type
  // is lost, but the type name and the JSON {"data":5} are kept.
  auto plain = SerializedEvent::from_event(StartEvent(Json(5)), std::nullopt);
  EXPECT_EQ(plain.event_type, "vornek::StartEvent");
  EXPECT_EQ(plain.data.get(), (Json{{"data", 5}}));
  EventBox back = plain.into_event();
  ASSERT_NE(back->as<DynamicEvent>(), nullptr);
  EXPECT_EQ(back->event_type(), "vornek::StartEvent");
  EXPECT_EQ(back->to_json(), (Json{{"data", 5}}));
}

// Readers are registered and used from eight threads at once; every look-up finds either no
// reader or a whole one, and each thread's own registrations are there when it looks.
TEST(EventDeserializer, RegistersAndReadsFromEightThreads) {
  constexpr int thread_count = 8;
  constexpr int name_count = 200;
  // Holds every thread until all eight have arrived, so that registrations overlap instead of the
  // first threads finishing before the last ones start.
  std::barrier start(thread_count);
  // Declared after the barrier so that it is destroyed first: each jthread joins in its
  // destructor, while the barrier its thread refers to still exists.
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // The index is captured by value because the loop changes it while threads are already
    // running.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < name_count; ++i) {
        const std::string own = fmt::format("test::threads.{}.{}", t, i);
        register_event_deserializer(own, i % 2 ? reader_one : reader_two);
        EventBox mine = try_deserialize_event(own, Json(i));
        // A failed ASSERT only returns from this lambda, ending the current thread's loop and not
        // the test.
        ASSERT_NE(mine, nullptr);
        // Takes the first member whatever its key is, since odd numbers use reader_one and even
        // ones reader_two: for 3 the JSON is {"data":{"one":3}} and the value read is 3.
        EXPECT_EQ(mine->to_json()["data"].begin().value(), Json(i));
        // Another thread's name: present or not yet, never half there.
        const std::string other = fmt::format("test::threads.{}.{}", (t + 1) % thread_count, i);
        // The neighbour's index wraps round, so thread 7 looks at the names of thread 0. Null is
        // accepted because that thread may not have got this far.
        if (EventBox theirs = try_deserialize_event(other, Json(i))) {
          EXPECT_NE(theirs->as<StartEvent>(), nullptr);
        }
      }
    });
  }
}

}  // namespace deserializer_registry_test
