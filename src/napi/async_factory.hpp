#pragma once
// What the body of an asynchronous static factory hands to the JavaScript thread: the native
// value it made and the class the factory was called on, kept alive until then. Settling the
// promise turns it into the instance, made from that class as a synchronous factory makes it
// (so a JavaScript subclass gets an instance of its own).

#include <string_view>
#include <utility>

#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {

template <JsClass T>
struct FactoryProduct {
  T value;
  JsRef receiver;            //!< the CallInfo::kept_this of the factory's call
  std::string_view factory;  //!< its JavaScript name, for the instance-creation failures
};

template <JsClass T>
struct ToNapiValue<FactoryProduct<T>> {
  static Result<napi_value> to_napi_value(napi_env env, FactoryProduct<T> product) {
    CallInfo<0> call;
    call.env = env;
    call.kept_this = std::move(product.receiver);
    return factory_instance(call, std::move(product.value), product.factory);
  }
};

}  // namespace vornek::napi
