/*
 * Checks, as a table of inputs and exact results, how url_with_query joins query pairs to a URL
 * that may already hold a query, escapes or a fragment.
 */
#include "llm/http/http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace request_url_test {

using vornek::llm::HttpHeaders;
using vornek::llm::url_with_query;

TEST(RequestUrl, QueryPairsAreEncodedAndAppendedAfterWhatTheUrlHolds) {
  struct Case {
    const char* name;
    std::string url;
    HttpHeaders pairs;
    std::string expected;
  };
  const Case cases[] = {
      {"no pairs", "http://h/p?a=1", {}, "http://h/p?a=1"},
      {"no pairs, fragment dropped", "http://h/p#f", {}, "http://h/p"},
      {"first query", "http://h/p", {{"k", "v"}}, "http://h/p?k=v"},
      {"after a query", "http://h/p?a=1", {{"k", "v"}}, "http://h/p?a=1&k=v"},
      {"after an empty query", "http://h/p?", {{"k", "v"}}, "http://h/p?k=v"},
      {"fragment dropped first", "http://h/p?a=1#f", {{"k", "v"}}, "http://h/p?a=1&k=v"},
      {"encoded, in order", "http://h/", {{"a b", "c&d"}, {"é", "*-._~"}},
       "http://h/?a+b=c%26d&%C3%A9=*-._%7E"},
      {"escapes already there stay", "http://h/%41?x=%20", {{"k", ""}}, "http://h/%41?x=%20&k="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_with_query(c.url, c.pairs), c.expected);
  }
}

}  // namespace request_url_test
