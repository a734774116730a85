#include "events/dynamic_event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "events/native_serializer.hpp"

namespace dynamic_event_test {

using namespace vornek::events;
using Json = nlohmann::json;

namespace {

// A payload the test hook knows: its JSON form is `form`.
struct KnownPayload : NativePayload {
  explicit KnownPayload(Json form) : form(std::move(form)) {}
  Json form;
};
// A payload the test hook answers no value for.
struct OtherPayload : NativePayload {};

std::atomic<int> hook_calls{0};

std::optional<Json> test_hook(const NativePayload& payload) {
  hook_calls.fetch_add(1);
  if (auto* known = dynamic_cast<const KnownPayload*>(&payload)) return known->form;
  return std::nullopt;
}

std::optional<Json> second_hook(const NativePayload&) {
  return Json("second");
}

// The hook is process-wide and set once; every test that needs it installs it, and the first
// installation in the process is the one that stays.
void install_test_hook() {
  register_native_serializer(test_hook);
  ASSERT_EQ(native_serializer(), &test_hook);
}

}  // namespace

TEST(EventDynamic, WithoutPayloadAnswersItsData) {
  DynamicEvent event("test::plain", Json{{"n", 1}});
  EXPECT_EQ(event.to_json(), (Json{{"n", 1}}));
  EXPECT_EQ(event.native_ref(), nullptr);
  EXPECT_EQ(event.fmt(), R"(DynamicEvent { event_type: "test::plain", data: {"n":1}, .. })");
  auto copy = event.clone_boxed();
  EXPECT_EQ(copy->to_json(), event.to_json());
  EXPECT_EQ(copy->event_type(), "test::plain");

  DynamicEvent end(std::string(DynamicEvent::stream_end_type_name), nullptr);
  EXPECT_EQ(end.event_type(), "vornek::StreamEnd");
  EXPECT_TRUE(end.to_json().is_null());
}

TEST(EventDynamic, NativeRefIsTheAttachedObjectInEveryClone) {
  auto payload = std::make_shared<OtherPayload>();
  DynamicEvent event("test::native", Json(1), payload);
  auto copy = event.clone_boxed();
  auto copy_of_copy = copy->clone_boxed();
  EXPECT_EQ(event.native_ref(), payload);
  EXPECT_EQ(copy->native_ref(), payload);
  EXPECT_EQ(copy_of_copy->native_ref(), payload);
  // A null payload is no payload.
  EXPECT_EQ(DynamicEvent("test::native", Json(1), nullptr).native_ref(), nullptr);
}

TEST(EventDynamic, SecondHookIsIgnored) {
  install_test_hook();
  register_native_serializer(second_hook);
  register_native_serializer(nullptr);
  EXPECT_EQ(native_serializer(), &test_hook);
  DynamicEvent event("test::native", Json(1), std::make_shared<KnownPayload>(Json("first")));
  EXPECT_EQ(event.to_json(), Json("first"));
}

TEST(EventDynamic, PayloadWithoutHookValueFallsBackToData) {
  install_test_hook();
  DynamicEvent event("test::native", Json{{"d", true}}, std::make_shared<OtherPayload>());
  EXPECT_EQ(event.to_json(), (Json{{"d", true}}));
}

// The cache is shared by an event and all its clones: whichever is asked first fills it, once.
TEST(EventDynamic, JsonFormIsComputedOnceForAllClones) {
  install_test_hook();
  DynamicEvent event("test::native", Json("data"), std::make_shared<KnownPayload>(Json(7)));
  auto copy = event.clone_boxed();
  const int before = hook_calls.load();
  EXPECT_EQ(copy->to_json(), Json(7));
  EXPECT_EQ(event.to_json(), Json(7));
  EXPECT_EQ(copy->clone_boxed()->to_json(), Json(7));
  EXPECT_EQ(hook_calls.load() - before, 1);

  // Clones asked from eight threads at once still call the hook once.
  DynamicEvent shared("test::native", Json("data"), std::make_shared<KnownPayload>(Json(8)));
  std::vector<std::unique_ptr<Event>> clones;
  for (int i = 0; i < 8; ++i) clones.push_back(shared.clone_boxed());
  const int before_race = hook_calls.load();
  std::barrier start(8);
  std::vector<std::jthread> threads;
  for (auto& clone : clones)
    threads.emplace_back([&start, &clone] {
      start.arrive_and_wait();
      EXPECT_EQ(clone->to_json(), Json(8));
    });
  threads.clear();
  EXPECT_EQ(hook_calls.load() - before_race, 1);
}

// Clones own their name and data: the original going away leaves them intact.
TEST(EventDynamic, CloneOutlivesTheOriginal) {
  auto original = std::make_unique<DynamicEvent>(std::string(40, 'n'), Json::array({1, 2}));
  auto copy = original->clone_boxed();
  original.reset();
  EXPECT_EQ(copy->event_type(), std::string(40, 'n'));
  EXPECT_EQ(copy->to_json(), Json::array({1, 2}));
}

namespace {

// Builds {"n": n} and counts how often it was asked to.
class CountingData final : public DeferredJson {
 public:
  explicit CountingData(int n) : n_(n) {}
  mutable std::atomic<int> builds{0};

 private:
  Json build() const override {
    builds.fetch_add(1);
    return Json{{"n", n_}};
  }
  int n_;
};

}  // namespace

TEST(DynamicEvent, DeferredDataIsBuiltOnceOnFirstReadAndSharedWithClones) {
  auto source = std::make_shared<const CountingData>(7);
  auto event = DynamicEvent::with_deferred_data("app::Lazy", source);
  EXPECT_EQ(source->builds.load(), 0);  // making and cloning build nothing
  auto clone = event->clone_boxed();
  EXPECT_EQ(source->builds.load(), 0);

  // Readers on several threads at once, through every way of reading the data.
  std::vector<std::thread> readers;
  std::barrier start(4);
  std::vector<Json> seen(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto& read = i % 2 == 0 ? *event : static_cast<const DynamicEvent&>(*clone);
      seen[i] = i < 2 ? read.data() : read.to_json();
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(source->builds.load(), 1);
  for (const auto& json : seen) EXPECT_EQ(json, (Json{{"n", 7}}));
  EXPECT_EQ(event->event_type(), "app::Lazy");
  EXPECT_NE(event->fmt().find("\"n\""), std::string::npos);
  EXPECT_EQ(event->native_payload(), nullptr);
}

}  // namespace dynamic_event_test
