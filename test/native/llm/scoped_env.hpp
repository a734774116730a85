#pragma once
// One environment variable set or cleared for a scope, the old value put back at its end: for
// the tests of where API keys come from.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vornek::llm::testing {

class ScopedEnv {
 public:
  //! Sets `name` to `value`, or clears it when there is none.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  //! Sets `name` to `value`, or clears it when `value` is null.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vornek::llm::testing
