#include "napi/async_iterator.hpp"

#include "napi/values/function.hpp"
#include "napi/values/object_factory.hpp"

namespace vornek::napi {

Result<napi_value> iterator_result(napi_env env, napi_value value, bool done) {
  auto done_value = to_napi(env, done);
  if (!done_value) return std::unexpected(std::move(done_value.error()));
  const napi_property_descriptor properties[] = {data_property("value", value),
                                                 data_property("done", *done_value)};
  return plain_object(env, properties);
}

Result<napi_value> iterator_end(napi_env env) {
  auto undefined = get_undefined(env);
  if (!undefined) return std::unexpected(std::move(undefined.error()));
  return iterator_result(env, *undefined, true);
}

}  // namespace vornek::napi

namespace vornek::napi::detail {
namespace {

// The [Symbol.asyncIterator] method designates its object by a weak reference: the method
// returns the object while it lives, without keeping it (and its source) alive itself.
Result<napi_value> return_self(napi_env env, napi_callback_info info) {
  auto data = function_data(env, info);
  if (!data) return std::unexpected(std::move(data.error()));
  napi_value self = nullptr;
  sys::napi_get_reference_value(env, static_cast<napi_ref>(*data), &self);
  return self;
}

void finalize_self(napi_env env, void* data, void*) {
  sys::napi_delete_reference(env, static_cast<napi_ref>(data));
}

// The iterator's JavaScript side. A next() with steps at hand answers with the first of them, in
// a promise settled at once; the native side is asked only when none is at hand, and answers
// with the run of steps it has at hand (an array) or with the promise of this call's step. The
// calls are answered in call order: the native side hands out a run only while no call waits
// there, and what is at hand here is older than anything it holds. return() drops what is at
// hand, as the native side drops what it took.
constexpr std::string_view kIteratorMaker = R"((() => {
  const resolved = Promise.resolve.bind(Promise);
  const rejected = Promise.reject.bind(Promise);
  return function (take, close) {
    let steps = [];
    let at = 0;
    const iterator = {
      next() {
        if (at === steps.length) {
          const taken = take();
          if (!Array.isArray(taken)) return taken;
          steps = taken;
          at = 0;
        }
        // A step handed out is let go here: the run is kept until it is used up.
        const index = at++;
        const step = steps[index];
        steps[index] = undefined;
        const failures = steps.failures;
        if (failures !== undefined && index in failures) {
          const reason = failures[index];
          delete failures[index];
          return rejected(reason);
        }
        return resolved(step);
      },
      [Symbol.asyncIterator]() {
        return iterator;
      },
    };
    if (close !== null) {
      // A method of a literal, for the function's name.
      iterator.return = {
        return() {
          steps = [];
          at = 0;
          return close();
        },
      }.return;
    }
    return iterator;
  };
})())";

}  // namespace

Result<napi_value> native_iterator_object(napi_env env, napi_value next,
                                          napi_value return_function) {
  auto object = Object::create(env);
  if (!object) return std::unexpected(std::move(object.error()));
  if (auto set = object->set_field("next", next); !set)
    return std::unexpected(std::move(set.error()));
  if (return_function != nullptr) {
    if (auto set = object->set_field("return", return_function); !set)
      return std::unexpected(std::move(set.error()));
  }

  napi_ref weak_self;
  napi_status status = sys::napi_create_reference(env, object->value(), 0, &weak_self);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  napi_value self_method;
  status = sys::napi_create_function(env, "[Symbol.asyncIterator]", 22, js_callback<return_self>,
                                     weak_self, &self_method);
  if (status != napi_ok) {
    sys::napi_delete_reference(env, weak_self);
    return std::unexpected(Error(map_status(status)));
  }
  status = sys::napi_add_finalizer(env, self_method, weak_self, finalize_self, nullptr, nullptr);
  if (status != napi_ok) {
    sys::napi_delete_reference(env, weak_self);
    return std::unexpected(Error(map_status(status)));
  }

  auto symbol = async_iterator_symbol(env);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  status = sys::napi_set_property(env, object->value(), *symbol, self_method);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return object->value();
}

napi_value iterator_maker(napi_env env) {
  return function_made_once(env, &kIteratorMaker, [](napi_env env, const void*) {
    return run_source_or_null(env, kIteratorMaker);
  });
}

Result<napi_value> js_iterator_object(napi_env env, napi_value maker, napi_value take,
                                      napi_value return_function) {
  napi_value close = return_function;
  if (close == nullptr) {
    auto null = Object::get_null(env);
    if (!null) return std::unexpected(std::move(null.error()));
    close = *null;
  }
  const napi_value args[2] = {take, close};
  return Function(env, maker).call(args);
}

}  // namespace vornek::napi::detail
