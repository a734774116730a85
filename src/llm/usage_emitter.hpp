#pragma once
// UsageEmitter: where usage-recording wrappers send one UsageEvent per successful call. Called
// synchronously, on the task that ran the call, from any runtime thread and possibly from several
// at once: an implementation must be thread-safe and must not block for long (one that reaches
// JavaScript queues the event through a threadsafe function).

#include <string>

#include "llm/usage_event.hpp"

namespace vornek::llm {

class UsageEmitter {
 public:
  virtual ~UsageEmitter() = default;
  //! A short description for debug texts.
  virtual std::string debug_string() const = 0;
  //! Takes the event; nothing is returned and nothing can fail.
  virtual void emit(UsageEvent event) = 0;
};

}  // namespace vornek::llm
