#pragma once
// Plain objects of a fixed key list, made by a small function compiled once per environment and
// key list, `(v0, v1, …) => ({"key0": v0, "key1": v1, …})`: one call into JavaScript instead of a
// property definition per key, each of which makes V8 look the key up and move the object to a
// new shape. The object is the same as defining the keys in order as data properties (writable,
// enumerable, configurable).

#include <optional>
#include <span>
#include <string_view>

#include "napi/error.hpp"
#include "napi/napi_api.hpp"

namespace vornek::napi {

//! True when `key` can be one of a factory's keys; objects with any other key are made the slow
//! way.
bool factory_key(std::string_view key);

//! Where a key list comes from, each with a table of its own: the code's result objects, which
//! have a few lists each, or data (JSON objects), whose lists are the data's and may be many, so
//! that data never leaves the code's lists without a factory.
enum class KeyListSource { Code, Data };

//! The object whose properties are `properties` (data properties with a name and a value, in
//! order), made by its key list's function (JavaScript thread). Nothing when the list cannot be
//! made this way (a key an object literal would read otherwise, such as "__proto__", or too many
//! key lists already from `source`): the caller then defines the properties itself.
std::optional<Result<napi_value>> object_from_factory(
    napi_env env, std::span<const napi_property_descriptor> properties,
    KeyListSource source = KeyListSource::Code);

//! The object whose properties are `properties` (as above), by its key list's factory where it
//! can, else with the properties defined at once (JavaScript thread).
Result<napi_value> plain_object(napi_env env, std::span<const napi_property_descriptor> properties,
                                KeyListSource source = KeyListSource::Code);

}  // namespace vornek::napi
