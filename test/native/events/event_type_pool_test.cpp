#include "events/event_type_pool.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/deserializer_registry.hpp"
#include "events/dynamic_event.hpp"

namespace event_type_pool_test {

using namespace vornek::events;

TEST(InternPool, SameNameGivesTheSameLastingCopy) {
  for (std::string name : {"test::pool.same", ""}) {
    SCOPED_TRACE(name);
    const std::string original = name;
    std::string_view first = intern_event_type(name);
    name.assign("changed");  // the pool holds its own copy
    EXPECT_EQ(first, original);
    std::string_view again = intern_event_type(std::string(first));
    EXPECT_EQ(again.data(), first.data());
    EXPECT_EQ(find_event_type(first)->data(), first.data());
  }
}

TEST(InternPool, HoldsTheSystemsOwnNamesFromTheStart) {
  for (const char* name : {"vornek::StartEvent", "vornek::StopEvent", "vornek::InputRequestEvent",
                           "vornek::InputResponseEvent", "vornek::ProgressEvent",
                           "vornek::lifecycle", "vornek::StreamEnd"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(find_event_type(name));
  }
}

// Names that arrive with events are looked up, never pooled: a stream of events with ever new
// type names (from JavaScript, snapshots or peers) must not grow process memory.
TEST(InternPool, EventsWithUnknownNamesLeaveThePoolAlone) {
  const std::size_t before = event_type_pool_size();
  for (int i = 0; i < 1000; ++i) {
    DynamicEvent event("test::pool.unknown." + std::to_string(i), nlohmann::json(i));
    EXPECT_EQ(event.event_type(), event.type_name());
    EXPECT_FALSE(try_deserialize_event(event.type_name(), event.data()));
  }
  EXPECT_FALSE(find_event_type("test::pool.unknown.7"));
  EXPECT_EQ(event_type_pool_size(), before);
}

// A pooled name is answered as the pooled copy, looked up anew on every call: an event built
// before its name was registered answers the lasting copy afterwards.
TEST(InternPool, EventAnswersThePooledCopyOnceTheNameIsRegistered) {
  static int run = 0;  // a new name on every run, so the test holds under --gtest_repeat
  const std::string name = "test::pool.later." + std::to_string(run++);
  DynamicEvent event(name, nullptr);
  EXPECT_EQ(event.event_type().data(), event.type_name().data());
  std::string_view pooled = intern_event_type(name);
  EXPECT_EQ(event.event_type().data(), pooled.data());
  auto copy = event.clone_boxed();
  EXPECT_EQ(copy->event_type().data(), pooled.data());
}

// Eight threads intern overlapping names at once: every thread gets the same copy of each name,
// and the pool grows by exactly the number of distinct names.
TEST(InternPool, InterningFromEightThreadsAgrees) {
  constexpr int thread_count = 8;
  constexpr int name_count = 500;
  // A fresh set of names on every run, so the test holds under --gtest_repeat.
  static int run = 0;
  const std::string prefix = "test::pool.race." + std::to_string(run++) + ".";
  const std::size_t before = event_type_pool_size();
  std::vector<std::vector<std::string_view>> seen(thread_count);
  std::barrier start(thread_count);
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < name_count; ++i) {
        // Each thread walks the names from a different point, so first insertions race.
        const int n = (i + t * 61) % name_count;
        std::string name = prefix + std::to_string(n);
        if (i % 3 == 0) find_event_type(name);
        seen[t].push_back(intern_event_type(name));
        DynamicEvent event(name, nullptr);
        EXPECT_EQ(event.event_type(), name);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(event_type_pool_size(), before + name_count);
  for (int n = 0; n < name_count; ++n) {
    std::string name = prefix + std::to_string(n);
    const char* address = find_event_type(name)->data();
    for (int t = 0; t < thread_count; ++t) {
      std::string_view got = seen[t][(n - t * 61 % name_count + name_count) % name_count];
      ASSERT_EQ(got, name);
      ASSERT_EQ(got.data(), address);
    }
  }
}

}  // namespace event_type_pool_test
