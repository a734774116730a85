#pragma once
// Native pass-through: a JavaScript object that a step returns reaches the next JavaScript step
// that receives its event as the very same object. The event is a DynamicEvent whose native
// payload holds a persistent reference to the object; its clones (one per receiving step) share
// the payload, and the first step call on the object's own JavaScript thread takes it. Every
// other receiver, and everything native that reads the event, sees its JSON form.
//
// The reference is released exactly once, on the JavaScript thread of the environment that made
// it: when a step call takes the object, when its run ends (the run's kept events may hold the
// payload longer; see note_passing_object in context.hpp), or when the last event holding the
// payload goes (a reply that arrived after its step gave up waiting).

#include <memory>
#include <mutex>
#include <optional>

#include "events/event.hpp"
#include "napi/error.hpp"
#include "napi/js_ref.hpp"

namespace vornek::node::workflow {

//! A persistent reference to one object a step returned, as an event's native payload.
class NativeEventRef final : public events::NativePayload {
 public:
  explicit NativeEventRef(napi::JsRef ref);
  ~NativeEventRef() override;
  NativeEventRef(const NativeEventRef&) = delete;
  NativeEventRef& operator=(const NativeEventRef&) = delete;

  //! The reference, taken out for use on the JavaScript thread of `env`. Empty when it was taken
  //! already, or when it belongs to another environment (which must never read it).
  napi::JsRef take_on(napi_env env);
  //! Lets go of the reference, if it is still held (any thread): the object's run has ended.
  void release();

 private:
  std::mutex lock_;
  napi::JsRef ref_;
};

//! A holder of a reference to `value` (JavaScript thread); "Failed to create napi reference for
//! native event passthrough" when Node-API refuses it.
napi::Result<std::shared_ptr<NativeEventRef>> native_passthrough_ref(napi_env env,
                                                                     napi_value value);

//! The object `event` stands for, taken out of its payload (JavaScript thread of `env`). Nothing
//! when the event carries no pass-through of this environment, when a clone's receiver took it
//! first, or when the value cannot be read.
std::optional<napi_value> take_passed_object(napi_env env, const events::Event& event);

}  // namespace vornek::node::workflow
