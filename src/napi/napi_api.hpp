#pragma once
// The Node-API functions, reached through pointers resolved from the host process.
//
// The addon links no Node-API symbol: the declarations come from Node's own headers, and
// every function is called as `sys::napi_xxx(...)` through a pointer that resolve_napi_api()
// fills with dlsym on the running process. A name the host lacks keeps a stub that says so on
// standard error and returns 0. Calling the global `::napi_xxx` by mistake fails at link time
// (the addon is linked with --no-undefined).

#include <js_native_api.h>
#include <node_api.h>
#include <uv.h>

namespace vornek::napi::sys {

#define VORNEK_NAPI_FN(name) extern decltype(&::name) name;
#include "napi/napi_functions.def"
#undef VORNEK_NAPI_FN

//! Makes an internalized string of Latin-1 text, the form V8 looks properties up by, so that a
//! key made this way is not decoded and internalized again at every look-up. Node has it since
//! 20.18 and 22.9; null on an older host, which then makes keys as ordinary strings.
using CreatePropertyKeyLatin1 = napi_status (*)(napi_env env, const char* text, size_t length,
                                                napi_value* result);
extern CreatePropertyKeyLatin1 node_api_create_property_key_latin1;

}  // namespace vornek::napi::sys

namespace vornek::napi {

//! Looks every listed function up in the running process, once per process; aborts when the
//! process's own symbol table cannot be opened.
void resolve_napi_api();

}  // namespace vornek::napi
