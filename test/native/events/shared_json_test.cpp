#include "events/shared_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace shared_json_test {

namespace {

using vornek::events::SharedJson;
using Json = nlohmann::json;

// Records holding a SharedJson compare their fields with ==: it must be the values' equality,
// as OwnedJson's was, whether or not the two share a value.
TEST(SharedJson, EqualityIsTheValuesWhetherSharedOrNot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    SharedJson a;
    SharedJson b;
    bool equal;
  };
  const Case cases[] = {
      {"empty and JSON null", SharedJson(), Json(nullptr), true},
      {"objects made apart", Json{{"k", {1, 2}}}, Json{{"k", {1, 2}}}, true},
      {"1 and 1.0", Json(1), Json(1.0), true},
      {"null and an empty object", SharedJson(), Json::object(), false},
      {"different members", Json{{"k", 1}}, Json{{"k", 2}}, false},
      {"NaN made apart", Json(nan), Json(nan), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  const SharedJson nan_value = Json{{"x", nan}};
  const SharedJson copy = nan_value;
  EXPECT_EQ(&copy.get(), &nan_value.get());
  EXPECT_FALSE(copy == nan_value);
}

// A copy shares the value, which neither a new value for the original nor a move out of it
// changes: what a reader was handed stays what it was.
TEST(SharedJson, ACopyKeepsItsValueWhateverBecomesOfTheOriginal) {
  SharedJson original = Json{{"topic", "first"}};
  const SharedJson copy = original;
  EXPECT_EQ(&copy.get(), &original.get());

  original = Json{{"topic", "second"}};
  EXPECT_EQ(copy.get(), (Json{{"topic", "first"}}));
  EXPECT_EQ(original.get(), (Json{{"topic", "second"}}));

  SharedJson taken = std::move(original);
  EXPECT_TRUE(original.get().is_null());  // NOLINT(bugprone-use-after-move): reads null
  EXPECT_EQ(taken.get(), (Json{{"topic", "second"}}));
  EXPECT_EQ(copy.get(), (Json{{"topic", "first"}}));
}

}  // namespace

}  // namespace shared_json_test
