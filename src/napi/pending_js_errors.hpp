#pragma once
// Binding errors parked under a key while they travel through engine code that can only carry
// text (an agent run ending because a JavaScript tool handler failed): the run's caller takes
// the error back by its key and rejects with the very value JavaScript threw.
//
// The map is process-wide and bounded: an entry whose key never comes back (the run ended with
// another error) is dropped once kCapacity newer entries have been parked, so it cannot keep
// its JavaScript value alive forever. Dropping an entry releases its reference on its own
// environment's JavaScript thread (see JsRef).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::napi {

class PendingJsErrorMap {
 public:
  static constexpr std::size_t kCapacity = 1024;

  static PendingJsErrorMap& instance();

  //! Parks `error` under a new random key (a lower-case hyphenated UUID v4) and returns the key.
  std::string insert_with_new_id(Error error);
  //! Takes the error parked under `key`, if it is still there.
  std::optional<Error> take(std::string_view key);
  std::size_t size() const;

  struct Impl;

 private:
  PendingJsErrorMap();
  Impl* impl_;
};

}  // namespace vornek::napi
