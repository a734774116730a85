/*
 * Runs the Valkey back-end against a real server started by each test that needs one. Operations
 * go through the back-end, while a separate raw connection looks at the keys directly or damages
 * them, so the stored layout is checked without relying on the code that wrote it. Ports without a
 * listener, a listener that stays silent and a server with a password cover the failures of a
 * connection. Outcomes are compared as short strings such as "ok", "none" or the full error
 * message.
 */
#include "memory/backends/valkey_backend.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../redis/redis_server.hpp"
#include "../temp_dir.hpp"
#include "backend_outcomes.hpp"
#include "closed_spans.hpp"

namespace valkey_backend_test {

namespace {

using namespace std::chrono_literals;
using vornek::memory::entry_to_json;
using vornek::memory::StoredEntry;
using vornek::memory::ValkeyBackend;
using vornek::memory::testing::Backend;
using vornek::memory::testing::BackendCalls;
using vornek::memory::testing::entry_with;
using vornek::memory::testing::nested_arrays;
using vornek::redis::testing::free_port;
using vornek::redis::testing::RawRedis;
using vornek::redis::testing::RedisServer;

// The key names are spelled out here and not taken from the back-end, so a change of the stored
// layout makes these tests fail.
const std::string kEntry = "vornek:memory:entry:";
const std::string kIds = "vornek:memory:ids";
const std::string kBands = "vornek:memory:bands:";

// Creation only reads the URL, so this works for a dead port too. If the URL is refused, the
// failure is recorded and the result is null.
Backend backend(const std::string& url) {
  auto made = ValkeyBackend::create(url);
  EXPECT_TRUE(made.has_value()) << made.error();
  return made ? *made : nullptr;
}

// SMEMBERS sorted, as "a,b".
std::string members(RawRedis& raw, const std::string& key) {
  // The server gives set members in no fixed order, so they are split, sorted and joined again:
  // "b,a" becomes "a,b". An empty set skips the loop and gives an empty string.
  std::string listed = raw.run({"SMEMBERS", key});
  std::vector<std::string> parts;
  for (std::size_t at = 0; !listed.empty();) {
    const std::size_t comma = listed.find(',', at);
    // After the last comma, find returns npos and the length comma - at is huge; substr cuts it at
    // the end of the string, which gives the last member.
    parts.push_back(listed.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A listener that accepts connections and never answers.
class SilentListener {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname then tells which. There
  // is no accept call: the kernel completes the handshake for connections waiting in the backlog,
  // so a client connects and then waits for a reply that does not come.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order, so it has to be converted before it goes
    // into the URL.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ValkeyBackendTest : public ::testing::Test, public BackendCalls {};

}  // namespace

TEST_F(ValkeyBackendTest, KeysHoldTheEntryTextTheIdSetAndOneSetPerBand) {
  RedisServer server;
  RawRedis raw(server.port());
  Backend b = backend(server.url());
  StoredEntry e = entry_with("a", {"A", "B"}, "first text");
  e.metadata = nlohmann::json{{"k", 1}};
  EXPECT_EQ(put(b, e), "ok");

  EXPECT_EQ(raw.run({"GET", kEntry + "a"}), *entry_to_json(e));
  EXPECT_EQ(members(raw, kIds), "a");
  EXPECT_EQ(members(raw, kBands + "A"), "a");
  EXPECT_EQ(members(raw, kBands + "B"), "a");
  // A TTL of -1 means that the key exists and has no expiry; a missing key would give -2.
  for (const std::string& key : {kEntry + "a", kIds, kBands + "A"})
    EXPECT_EQ(raw.run({"TTL", key}), "-1") << key;
  // The entry, the id set and one set for each of the two bands.
  EXPECT_EQ(raw.run({"DBSIZE"}), "4");

  EXPECT_EQ(get(b, "a"), "a=first text");
  EXPECT_EQ(list(b), "a");
  EXPECT_EQ(len(b), "1");
  // Band Z has no set, which counts as empty and not as an error.
  EXPECT_EQ(search(b, {"Z", "B"}, 10), "a");

  // Deleting takes the id out of every set its stored bands name.
  EXPECT_EQ(remove(b, "a"), "true");
  // The server drops a set when its last member leaves, so removing the id everywhere leaves no
  // key behind.
  EXPECT_EQ(raw.run({"DBSIZE"}), "0");
  EXPECT_EQ(get(b, "a"), "none");
  EXPECT_EQ(remove(b, "a"), "false");
  EXPECT_EQ(list(b), "");
  EXPECT_EQ(len(b), "0");
}

TEST_F(ValkeyBackendTest, RePutKeepsOldBandsAndSearchesSkipMissingEntries) {
  RedisServer server;
  RawRedis raw(server.port());
  Backend b = backend(server.url());
  EXPECT_EQ(put(b, entry_with("a", {"A", "B"}, "old")), "ok");
  // A second put replaces the entry and adds the id to the new bands, but does not take it out of
  // the old ones. The id is then in four band sets while the entry names just E and F.
  EXPECT_EQ(put(b, entry_with("a", {"E", "F"}, "new")), "ok");
  for (const char* band : {"A", "B", "E", "F"}) EXPECT_EQ(members(raw, kBands + band), "a");
  // The old band finds the new entry.
  auto hits = found(b, {"A"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "new");
  EXPECT_EQ(hits[0].bands, (std::vector<std::string>{"E", "F"}));

  // Delete follows the stored entry's bands: A and B keep the id, whose entry is gone.
  EXPECT_EQ(remove(b, "a"), "true");
  EXPECT_EQ(members(raw, kBands + "A"), "a");
  EXPECT_EQ(members(raw, kBands + "E"), "");
  // The leftover id in band A points to no entry, so the search skips it.
  EXPECT_EQ(search(b, {"A"}, 10), "");

  // An id of the id set whose entry another client removed: skipped by list, counted by len.
  EXPECT_EQ(put(b, entry_with("b", {"A"})), "ok");
  EXPECT_EQ(put(b, entry_with("c", {"A"})), "ok");
  raw.run({"DEL", kEntry + "c"});
  EXPECT_EQ(list(b), "b");
  // len counts the id set without looking at the entries, so c still counts; list fetches them and
  // finds only b.
  EXPECT_EQ(len(b), "2");
  EXPECT_EQ(search(b, {"A"}, 10), "b");
}

TEST_F(ValkeyBackendTest, SearchLimits) {
  RedisServer server;
  Backend b = backend(server.url());
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(put(b, entry_with(id, {"X"})), "ok");
  EXPECT_EQ(search(b, {"X"}, 0), "");
  EXPECT_EQ(search(b, {"X"}, 10), "a,b,c,d");
  // Only the number is checked, since which three of the four ids come first depends on the
  // server's set order.
  auto three = found(b, {"X"}, 3);
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(search(b, {"nothing"}, 3), "");

  // Without bands nothing is sent: a back-end on a dead port answers too.
  Backend dead = backend("redis://127.0.0.1:" + std::to_string(free_port()));
  // An empty result and no connection error shows that the search returned before connecting.
  EXPECT_EQ(search(dead, {}, 10), "");
}

TEST_F(ValkeyBackendTest, AMalformedValueFailsEveryReadOfItAndIsNotRemoved) {
  RedisServer server;
  RawRedis raw(server.port());
  Backend b = backend(server.url());
  // Written past the back-end, since a put could not store such a text. The id and band sets are
  // filled as well, so that list and search both reach the value.
  raw.run({"SET", kEntry + "bad", "not json"});
  raw.run({"SADD", kIds, "bad"});
  raw.run({"SADD", kBands + "X", "bad"});
  const std::string prefix = "serialization error: ";
  EXPECT_EQ(get(b, "bad").substr(0, prefix.size()), prefix);
  // One unreadable entry fails the whole list, unlike a missing one, which is skipped.
  EXPECT_EQ(list(b).substr(0, prefix.size()), prefix);
  EXPECT_EQ(search(b, {"X"}, 5).substr(0, prefix.size()), prefix);
  // Delete must read the entry to learn its bands, so it fails before it removes anything, and the
  // value and its id stay as they were.
  EXPECT_EQ(remove(b, "bad").substr(0, prefix.size()), prefix);
  EXPECT_EQ(raw.run({"GET", kEntry + "bad"}), "not json");
  EXPECT_EQ(members(raw, kIds), "bad");
}

// A metadata value the reader could not read back is refused before anything is written.
TEST_F(ValkeyBackendTest, TooDeepMetadataIsRefusedUnwritten) {
  RedisServer server;
  RawRedis raw(server.port());
  Backend b = backend(server.url());
  StoredEntry deep = entry_with("deep", {"A"});
  // With the entry itself this is 128 levels. The 126 arrays further down make 127, the deepest
  // that can still be read back.
  deep.metadata = nested_arrays(127);
  EXPECT_EQ(put(b, deep), "serialization error: recursion limit exceeded");
  EXPECT_EQ(raw.run({"DBSIZE"}), "0");
  StoredEntry deepest_readable = entry_with("ok", {"A"});
  deepest_readable.metadata = nested_arrays(126);
  EXPECT_EQ(put(b, deepest_readable), "ok");
  EXPECT_EQ(get(b, "ok"), "ok=text");
}

// An error reply inside EXEC fails the operation instead of passing for success.
TEST_F(ValkeyBackendTest, AnErrorInsideTheTransactionFailsIt) {
  RedisServer server;
  RawRedis raw(server.port());
  Backend b = backend(server.url());
  EXPECT_EQ(put(b, entry_with("a", {"A"})), "ok");
  // Replaces the id set with a string, so commands that treat this key as a set fail with
  // WRONGTYPE. The entry of a stays readable, so the delete below gets past its read and fails
  // inside the transaction.
  raw.run({"SET", kIds, "a string"});
  const std::string wrongtype =
      "WRONGTYPE: Operation against a key holding the wrong kind of value";
  EXPECT_EQ(put(b, entry_with("b", {"A"})), "backend error: Valkey put error: " + wrongtype);
  EXPECT_EQ(remove(b, "a"), "backend error: Valkey delete error: " + wrongtype);
  EXPECT_EQ(len(b), "backend error: Valkey len error: " + wrongtype);
  EXPECT_EQ(list(b), "backend error: Valkey list/smembers error: " + wrongtype);
}

TEST_F(ValkeyBackendTest, UrlsAreReadAtCreationAndConnectionsFailAtUse) {
  struct Case {
    const char* url;
    const char* refusal;
  };
  // These are refused while the URL is read, so no server has to be running. The two TLS schemes
  // parse but get their own message.
  const Case refused[] = {
      {"nope", "Redis URL did not parse - InvalidClientConfig"},
      {"http://127.0.0.1:6379", "Redis URL did not parse - InvalidClientConfig"},
      {"rediss://127.0.0.1:1",
       "can't connect with TLS, the feature is not enabled - InvalidClientConfig"},
      {"valkeys://127.0.0.1:1",
       "can't connect with TLS, the feature is not enabled - InvalidClientConfig"},
  };
  for (const Case& c : refused) {
    auto made = ValkeyBackend::create(c.url);
    ASSERT_FALSE(made.has_value()) << c.url;
    EXPECT_EQ(made.error(), c.refusal);
  }

  // The other half of the rule: the URL is well formed, so creation succeeds and the refused
  // connection shows up in the first operation.
  Backend dead = backend("redis://127.0.0.1:" + std::to_string(free_port()));
  EXPECT_EQ(get(dead, "a"),
            "backend error: Valkey connection error: Connection refused (os error 111)");
  EXPECT_EQ(put(dead, entry_with("a", {})),
            "backend error: Valkey connection error: Connection refused (os error 111)");

  SilentListener silent;
  Backend quiet = backend(silent.url());
  // The first pass does a get and the second a put, so a read and a write are both tried against
  // the silent peer.
  for (int op = 0; op < 2; ++op) {
    const auto start = std::chrono::steady_clock::now();
    const std::string message = op == 0 ? get(quiet, "a") : put(quiet, entry_with("a", {"A"}));
    // The peer sends nothing, so the operation can end only if the back-end limits its own wait.
    // Without such a limit this test would hang instead of failing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The first 21 characters are just "backend error: Valkey", so the check does not depend on
    // the step at which the wait ran out.
    EXPECT_EQ(message.substr(0, 21), "backend error: Valkey") << message;
  }
}

TEST_F(ValkeyBackendTest, UnixSocketUrls) {
  const vornek::testing::TempDir dir("vornek-valkey");
  const std::string socket = dir.file("redis.sock").string();
  {
    // Lives in an inner block, so the server is gone before the directory that holds its socket is
    // removed.
    RedisServer server(free_port(), {}, socket);
    for (const std::string& url :
         {"redis+unix://" + socket, "unix://" + socket, "valkey+unix://" + socket + "?db=1"}) {
      SCOPED_TRACE(url);
      Backend b = backend(url);
      EXPECT_EQ(put(b, entry_with("u", {"A"})), "ok");
      EXPECT_EQ(get(b, "u"), "u=text");
      // Each round deletes what it put, so the next URL starts without the entry.
      EXPECT_EQ(remove(b, "u"), "true");
    }
  }
}

TEST_F(ValkeyBackendTest, ThePasswordIsInNoMessage) {
  const std::string password = "hunter2-secret";
  RedisServer server(free_port(), password);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  Backend right = backend("redis://:" + password + "@" + host);
  // The wrong password ends with the right one, so a message that repeats either of them is caught
  // by the same search.
  Backend wrong = backend("redis://:wrong-" + password + "@" + host);
  Backend none = backend("redis://" + host);
  EXPECT_EQ(put(right, entry_with("a", {"A"})), "ok");
  EXPECT_EQ(get(right, "a"), "a=text");
  // Evaluated from left to right: 0 and 1 use the wrong password, 2 and 3 use none.
  const std::string messages[] = {get(wrong, "a"), put(wrong, entry_with("b", {})), get(none, "a"),
                                  put(none, entry_with("b", {"A"}))};
  for (const std::string& m : messages) EXPECT_EQ(m.find(password), std::string::npos) << m;
  // The 48 characters end inside the word WRONGPASS, so the server's own wording after it is not
  // pinned down.
  EXPECT_EQ(messages[0].substr(0, 48), "backend error: Valkey connection error: WRONGPAS");
  // Without a password the connection itself succeeds and the first command is refused, so the
  // message names the operation and not the connection.
  EXPECT_EQ(messages[2], "backend error: Valkey get error: NOAUTH: Authentication required.");
  EXPECT_EQ(messages[3], "backend error: Valkey put error: NOAUTH: Authentication required.");
  // The path x is not a database number, so the URL is refused at creation, and that message must
  // not quote the password either.
  auto refused = ValkeyBackend::create("redis://:" + password + "@" + host + "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().find(password), std::string::npos);
}

// Each operation has its own connection: many at once, with the back-end released meanwhile.
TEST_F(ValkeyBackendTest, ConcurrentPutsEachLand) {
  RedisServer server;
  Backend b = backend(server.url());
  std::vector<vornek::runtime::JoinHandle<std::expected<void, vornek::memory::MemoryError>>> puts;
  for (int i = 0; i < 40; ++i)
    puts.push_back(vornek::runtime::spawn(*rt, b->put(entry_with("c" + std::to_string(i), {"C"}))));
  // Drops the test's own reference while puts may still be running, so a put has to keep alive
  // what it needs.
  b.reset();
  for (auto& task : puts) {
    auto done = vornek::runtime::testing::finish(task);
    // There are two layers of result: the outer one says that the task finished, the inner one
    // that the put succeeded.
    ASSERT_TRUE(done.has_value() && done->has_value());
  }
  Backend again = backend(server.url());
  EXPECT_EQ(len(again), "40");
  // The limit of 100 lies above the 40 entries, so it cannot hide a missing one.
  EXPECT_EQ(found(again, {"C"}, 100).size(), 40u);
}

TEST_F(ValkeyBackendTest, EachOperationRunsInASpanNamedAfterIt) {
  RedisServer server;
  Backend b = backend(server.url());
  auto lines = std::make_shared<std::vector<std::string>>();
  {
    auto guard = vornek::memory::testing::record_closed_spans(lines);
    EXPECT_EQ(put(b, entry_with("a", {})), "ok");
    EXPECT_EQ(get(b, "b"), "none");
    EXPECT_EQ(remove(b, "c"), "false");
    // The server really holds the entry put above, so list returns a here, and the spans must be
    // the same whether an operation finds something or not.
    EXPECT_EQ(list(b), "a");
    EXPECT_EQ(len(b), "1");
    EXPECT_EQ(search(b, {}, 7), "");
  }
  const std::string t = "INFO vornek_memory_valkey::valkey: ";
  // The order is that of the calls, one line for each. The names in the spans are those of the
  // operations, so remove appears as delete and search as search_by_bands, with its limit and
  // without its bands.
  EXPECT_EQ(*lines,
            (std::vector<std::string>{t + "put id=a", t + "get id=b", t + "delete id=c", t + "list",
                                      t + "len", t + "search_by_bands limit=7"}));
}

}  // namespace valkey_backend_test
