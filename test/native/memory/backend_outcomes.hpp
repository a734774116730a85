#pragma once
// Memory back-end calls as text, for tables of expected outcomes: "ok", "none", "true",
// "false", a count, entry ids (sorted, so a server's set order does not matter) or the
// error's message.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "memory/memory_backend.hpp"

namespace vornek::memory::testing {

using Backend = std::shared_ptr<MemoryBackend>;

inline std::string sorted_ids(const std::vector<StoredEntry>& entries) {
  std::vector<std::string> ids;
  for (const StoredEntry& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

inline runtime::Awaitable<std::string> put_text(Backend b, StoredEntry entry) {
  auto r = co_await b->put(std::move(entry));
  co_return r ? std::string("ok") : r.error().message();
}

//! "none", or the entry's id and text as "id=text".
inline runtime::Awaitable<std::string> get_text(Backend b, std::string id) {
  auto r = co_await b->get(std::move(id));
  if (!r) co_return r.error().message();
  co_return r->has_value() ? (*r)->id + "=" + (*r)->text : std::string("none");
}

inline runtime::Awaitable<std::string> remove_text(Backend b, std::string id) {
  auto r = co_await b->remove(std::move(id));
  if (!r) co_return r.error().message();
  co_return std::string(*r ? "true" : "false");
}

inline runtime::Awaitable<std::string> list_text(Backend b) {
  auto r = co_await b->list();
  co_return r ? sorted_ids(*r) : r.error().message();
}

inline runtime::Awaitable<std::string> len_text(Backend b) {
  auto r = co_await b->len();
  co_return r ? std::to_string(*r) : r.error().message();
}

inline runtime::Awaitable<std::string> search_text(Backend b, std::vector<std::string> bands,
                                                   std::size_t limit) {
  auto r = co_await b->search_by_bands(std::move(bands), limit);
  co_return r ? sorted_ids(*r) : r.error().message();
}

//! The entries a search gives; a failure fails the test and gives none.
inline runtime::Awaitable<std::vector<StoredEntry>> search_entries(Backend b,
                                                                   std::vector<std::string> bands,
                                                                   std::size_t limit) {
  auto r = co_await b->search_by_bands(std::move(bands), limit);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    co_return std::vector<StoredEntry>();
  }
  co_return std::move(*r);
}

//! A runtime and the calls above, run to their end.
class BackendCalls {
 public:
  std::shared_ptr<runtime::Runtime> rt = runtime::testing::make_runtime(2);

  std::string put(Backend b, StoredEntry e) { return value_of(put_text(b, std::move(e))); }
  std::string get(Backend b, std::string id) { return value_of(get_text(b, std::move(id))); }
  std::string remove(Backend b, std::string id) { return value_of(remove_text(b, std::move(id))); }
  std::string list(Backend b) { return value_of(list_text(b)); }
  std::string len(Backend b) { return value_of(len_text(b)); }
  std::string search(Backend b, std::vector<std::string> bands, std::size_t limit) {
    return value_of(search_text(b, std::move(bands), limit));
  }
  std::vector<StoredEntry> found(Backend b, std::vector<std::string> bands,
                                 std::size_t limit = 10) {
    return runtime::testing::value_of(*rt, search_entries(b, std::move(bands), limit));
  }

 private:
  std::string value_of(runtime::Awaitable<std::string> body) {
    return runtime::testing::value_of(*rt, std::move(body));
  }
};

//! An entry with the given bands; the other fields filled as an embedded entry's are.
inline StoredEntry entry_with(std::string id, std::vector<std::string> bands,
                              std::string text = "text") {
  StoredEntry e;
  e.id = std::move(id);
  e.text = std::move(text);
  e.zarn = "0g00";
  e.simhash_hex = std::string(32, 'a');
  e.text_simhash = 18446744073709551615u;
  e.bands = std::move(bands);
  return e;
}

//! Metadata of `levels` nested arrays.
inline events::SharedJson nested_arrays(std::size_t levels) {
  codec::JsonValue value = codec::JsonValue::array();
  for (std::size_t i = 1; i < levels; ++i) value = codec::JsonValue::array({std::move(value)});
  return value;
}

}  // namespace vornek::memory::testing
