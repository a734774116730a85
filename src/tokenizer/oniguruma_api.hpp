#pragma once
// The few Oniguruma functions that the tokenizers use, reached through a table.
//
// Oniguruma's shared library also defines regcomp/regexec/regfree, with its own regex_t: linked
// normally it would take those names from the C library for the whole process (and break every
// other user of the POSIX regex functions). Opened with RTLD_LOCAL its symbols stay out of the
// global scope. Only the sources that run patterns include this header.
//
// Without the escape, oniguruma.h defines the macro UChar, which breaks ICU's UChar typedef in
// any translation unit that sees both (a unity batch of the engine can).
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

namespace vornek::tokenizer {

struct OnigApi {
  decltype(&::onig_initialize) initialize;
  decltype(&::onig_new) compile;
  decltype(&::onig_free) free;
  decltype(&::onig_search) search;
  decltype(&::onig_region_new) region_new;
  decltype(&::onig_region_free) region_free;
  decltype(&::onig_error_code_to_str) error_text;
  OnigEncoding utf8;
  OnigSyntaxType* syntax;  //!< Ruby's, Oniguruma's default
};

//! The process-wide table, made on first use (the library is loaded and initialised for UTF-8
//! once). A missing library is fatal: scripts/bootstrap installs it with the build's headers.
const OnigApi& onig_api();

}  // namespace vornek::tokenizer
