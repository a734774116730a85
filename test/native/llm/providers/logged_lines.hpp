#pragma once
// The log lines that rendering a request prints, for the tests of the providers' request bodies
// and content renderers.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../telemetry/test_support.hpp"
#include "telemetry/global.hpp"

namespace vornek::llm::testing {

//! The lines a test subscriber with `filter` printed while `render` ran, without their time
//! stamps and line feeds.
template <class F>
std::vector<std::string> logged(std::string_view filter, F&& render) {
  constexpr std::string_view kTime = "2024-05-01T12:00:00.000042Z";
  auto lines = std::make_shared<telemetry::testing::Lines>();
  {
    telemetry::ScopedDefaultSubscriber guard(telemetry::testing::make_subscriber(filter, lines));
    render();
  }
  std::vector<std::string> out;
  for (std::string line : lines->take()) {
    if (line.starts_with(kTime)) line.erase(0, kTime.size());
    if (line.ends_with('\n')) line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

//! The warnings printed while `render` ran.
template <class F>
std::vector<std::string> logged(F&& render) {
  return logged("warn", std::forward<F>(render));
}

}  // namespace vornek::llm::testing
