/*
 * Loads Oniguruma at run time and fills a table with its functions, each looked up by name; the
 * first call does this and later calls return the same table.
 */
#include "tokenizer/oniguruma_api.hpp"

#include <dlfcn.h>

#include "common/fatal.hpp"

namespace vornek::tokenizer {

const OnigApi& onig_api() {
  static const OnigApi api = [] {
    // The handle is never closed, since the table's pointers lead into the library.
    void* lib = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) fatal("libonig.so.5 cannot be loaded (scripts/bootstrap installs it)");
    const auto sym = [&](const char* name) {
      void* p = dlsym(lib, name);
      if (p == nullptr) fatal("libonig.so.5 lacks a function the tokenizer needs");
      return p;
    };
    OnigApi a{};
    a.initialize = reinterpret_cast<decltype(a.initialize)>(sym("onig_initialize"));
    a.compile = reinterpret_cast<decltype(a.compile)>(sym("onig_new"));
    a.free = reinterpret_cast<decltype(a.free)>(sym("onig_free"));
    a.search = reinterpret_cast<decltype(a.search)>(sym("onig_search"));
    a.region_new = reinterpret_cast<decltype(a.region_new)>(sym("onig_region_new"));
    a.region_free = reinterpret_cast<decltype(a.region_free)>(sym("onig_region_free"));
    a.error_text = reinterpret_cast<decltype(a.error_text)>(sym("onig_error_code_to_str"));
    // These two are data symbols: the address dlsym returns is itself the pointer the library's
    // functions take.
    a.utf8 = static_cast<OnigEncoding>(sym("OnigEncodingUTF8"));
    a.syntax = static_cast<OnigSyntaxType*>(sym("OnigSyntaxRuby"));
    OnigEncoding encodings[] = {a.utf8};
    // Done inside the static's initialiser, so no caller gets the table before the library is
    // initialised.
    a.initialize(encodings, 1);
    return a;
  }();
  return api;
}

}  // namespace vornek::tokenizer
