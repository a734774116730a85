#pragma once
// InPlaceSearch: a back-end that holds its entries in this process runs a memory's similarity
// search beside them, instead of handing every candidate out for the memory to score. It does
// what the memory would do with its own band look-up and list: the same candidates in the same
// order (those sharing a band key, at most `candidate_limit` of them; every entry when none
// does), the same metadata filter and score rules, and the best `limit`, equal scores in
// candidate order. Only the hits are copied out. It cannot fail: only a back-end whose band
// look-up and list never fail offers it, and a wrapper that retries failures may forward it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "memory/search_prints.hpp"
#include "memory/stored_entry.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::memory {

struct InPlaceQuery {
  QueryPrints prints;
  std::vector<std::string> bands;  //!< the query's band keys
  std::size_t candidate_limit = 0;
  std::size_t limit = 0;
  std::optional<events::OwnedJson> filter = {};
};

class InPlaceSearch {
 public:
  //! At most `limit` hits, best first.
  virtual runtime::Awaitable<std::vector<SearchResult>> search_in_place(InPlaceQuery query) = 0;

 protected:
  ~InPlaceSearch() = default;
};

}  // namespace vornek::memory
