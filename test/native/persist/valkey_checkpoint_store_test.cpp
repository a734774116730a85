/*
 * Runs the Valkey checkpoint store against a RedisServer and, in the last test, against a scripted
 * FakeRedis. A test calls a fixture method, which runs one of the text_of coroutines to its end on
 * the fixture's runtime and hands back a string. Success, absence and failure all become text, so
 * one EXPECT_EQ covers any of them. RawRedis talks to the same server without going through the
 * store, to look at what a save left there or to plant values the store did not write.
 */
#include "persist/valkey_checkpoint_store.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../redis/redis_server.hpp"
#include "../runtime/async_support.hpp"

namespace valkey_checkpoint_store_test {

namespace {

using namespace std::chrono_literals;
using vornek::codec::JsonValue;
using vornek::common::UtcTime;
using vornek::common::Uuid;
using vornek::persist::PersistError;
using vornek::persist::ValkeyCheckpointStore;
using vornek::persist::WorkflowCheckpoint;
using vornek::redis::testing::FakeRedis;
using vornek::redis::testing::free_port;
using vornek::redis::testing::RawRedis;
using vornek::redis::testing::RedisServer;
using vornek::redis::testing::resp_bulk;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using Store = std::shared_ptr<ValkeyCheckpointStore>;

// The seconds become the timestamp that listings are ordered by, and are repeated in the state so
// that the record carries a value.
WorkflowCheckpoint record(const Uuid& run_id, std::int64_t seconds) {
  WorkflowCheckpoint c;
  c.workflow_name = "wf";
  c.run_id = run_id;
  c.timestamp = UtcTime{seconds, 0};
  c.state.emplace("n", JsonValue(seconds));
  return c;
}

// What an operation gave, as text: "ok", "none", the run ids listed, or the error's message.
Awaitable<std::string> text_of_create(std::string url, std::optional<std::uint64_t> ttl,
                                      std::shared_ptr<Store> out) {
  // Awaited in statements of their own: g++ 12 miscompiles co_await inside a conditional.
  std::expected<Store, PersistError> made = std::unexpected(PersistError::storage(""));
  // This tests whether a count was given, not its value: a ttl of 0 still goes to with_ttl, which
  // the zero case in TimeToLive needs.
  if (ttl) {
    made = co_await ValkeyCheckpointStore::with_ttl(url, *ttl);
  } else {
    made = co_await ValkeyCheckpointStore::create(url);
  }
  // A failure returns before `out` is written, so the caller's slot stays null.
  if (!made) co_return made.error().message();
  *out = *made;
  co_return std::string("ok");
}

// The store and the record are taken by value, so the coroutine's frame keeps both alive while the
// save is suspended.
Awaitable<std::string> text_of_save(Store s, WorkflowCheckpoint c) {
  auto r = co_await s->save(std::move(c));
  co_return r ? std::string("ok") : r.error().message();
}

Awaitable<std::string> text_of_load(Store s, Uuid id) {
  auto r = co_await s->load(id);
  // Two layers are unwrapped: the outer result says whether the read worked, the inner optional
  // whether the key had a record.
  if (!r) co_return r.error().message();
  co_return r->has_value() ? (*r)->workflow_name + " " + (*r)->run_id.to_string()
                           : std::string("none");
}

Awaitable<std::string> text_of_list(Store s) {
  auto r = co_await s->list();
  if (!r) co_return r.error().message();
  std::string out;
  // Two digits are enough to tell kA, kB and kC apart, so three records read like "aa,cc,bb". An
  // empty listing gives "", which no error message here equals.
  for (const auto& c : *r) out += (out.empty() ? "" : ",") + c.run_id.to_string().substr(0, 2);
  co_return out;
}

Awaitable<std::string> text_of_remove(Store s, Uuid id) {
  auto r = co_await s->remove(id);
  co_return r ? std::string("ok") : r.error().message();
}

class ValkeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<vornek::runtime::Runtime> rt = make_runtime(2);

  std::string create(const std::string& url, Store& out,
                     std::optional<std::uint64_t> ttl = std::nullopt) {
    // The slot starts null and is filled only on success, so a failed create leaves `out` null
    // even if it held a store before.
    auto slot = std::make_shared<Store>();
    std::string r = value_of(*rt, text_of_create(url, ttl, slot));
    out = *slot;
    return r;
  }
  Store must_create(const std::string& url, std::optional<std::uint64_t> ttl = std::nullopt) {
    Store s;
    // ASSERT_EQ needs a function returning void, so a failure is recorded here and the null store
    // is returned.
    EXPECT_EQ(create(url, s, ttl), "ok");
    return s;
  }
  std::string save(const Store& s, const WorkflowCheckpoint& c) {
    return value_of(*rt, text_of_save(s, c));
  }
  std::string load(const Store& s, const Uuid& id) { return value_of(*rt, text_of_load(s, id)); }
  std::string list(const Store& s) { return value_of(*rt, text_of_list(s)); }
  std::string remove(const Store& s, const Uuid& id) {
    return value_of(*rt, text_of_remove(s, id));
  }
};

const Uuid kA = *Uuid::parse("aa000000-0000-4000-8000-000000000000");
const Uuid kB = *Uuid::parse("bb000000-0000-4000-8000-000000000000");
const Uuid kC = *Uuid::parse("cc000000-0000-4000-8000-000000000000");

// Raw commands take their keys from the store's own key_of, so both sides address the same entry.
std::string key(const Uuid& id) { return ValkeyCheckpointStore::key_of(id); }

}  // namespace

TEST_F(ValkeyStoreTest, SavesLoadsListsAndDeletes) {
  RedisServer server;
  RawRedis raw(server.port());
  Store store = must_create(server.url());
  EXPECT_EQ(list(store), "");
  EXPECT_EQ(load(store, kA), "none");
  EXPECT_EQ(remove(store, kA), "ok");

  EXPECT_EQ(save(store, record(kB, 100)), "ok");
  EXPECT_EQ(save(store, record(kA, 300)), "ok");
  EXPECT_EQ(save(store, record(kC, 200)), "ok");
  // Newest first: timestamps 300, 200, 100. This matches neither the order of saving (bb, aa, cc)
  // nor that of the ids.
  EXPECT_EQ(list(store), "aa,cc,bb");
  EXPECT_EQ(load(store, kA), "wf aa000000-0000-4000-8000-000000000000");

  // The key holds the MessagePack record under the hyphenated lower-case id, with no expiry.
  EXPECT_EQ(raw.run({"GETRANGE", key(kA), "0", "0"}), "\x86");
  // TTL answers -1 for a key without expiry; a missing key would give -2.
  EXPECT_EQ(raw.run({"TTL", key(kA)}), "-1");

  // Same id and timestamp as before, so the name alone shows the replacement and the listing keeps
  // its order.
  WorkflowCheckpoint second = record(kA, 300);
  second.workflow_name = "second";
  EXPECT_EQ(save(store, second), "ok");
  EXPECT_EQ(load(store, kA), "second aa000000-0000-4000-8000-000000000000");
  EXPECT_EQ(list(store), "aa,cc,bb");

  EXPECT_EQ(remove(store, kA), "ok");
  EXPECT_EQ(load(store, kA), "none");
  EXPECT_EQ(list(store), "cc,bb");
}

TEST_F(ValkeyStoreTest, TimeToLive) {
  RedisServer server;
  RawRedis raw(server.port());
  Store expiring = must_create(server.url(), 100);
  Store plain = must_create(server.url());
  EXPECT_EQ(save(expiring, record(kA, 1)), "ok");
  // Time passes between the save and this question, so 99 is as right as 100.
  const std::string ttl = raw.run({"TTL", key(kA)});
  EXPECT_TRUE(ttl == "100" || ttl == "99") << ttl;
  // A save without expiry clears it.
  EXPECT_EQ(save(plain, record(kA, 1)), "ok");
  EXPECT_EQ(raw.run({"TTL", key(kA)}), "-1");

  // The server refuses an expiry of 0, in its own words.
  Store zero = must_create(server.url(), 0);
  EXPECT_EQ(save(zero, record(kB, 1)),
            "redis error: ERR: invalid expire time in 'setex' command");
  // The largest 32-bit count is passed on unchanged.
  Store longest = must_create(server.url(), 4294967295u);
  EXPECT_EQ(save(longest, record(kC, 1)), "ok");
  // 4294967295 is 2^32 - 1. The bound leaves 295 seconds for the test to run, yet a count cut to a
  // signed 32-bit value (at most 2147483647) would fall below it.
  EXPECT_GT(std::stoll(raw.run({"TTL", key(kC)})), 4294967000);
}

TEST_F(ValkeyStoreTest, ListSkipsUndecodableValuesAndFailsOnOtherTypes) {
  RedisServer server;
  RawRedis raw(server.port());
  Store store = must_create(server.url());
  EXPECT_EQ(save(store, record(kA, 1)), "ok");
  // JSON text is decoded as well as MessagePack, and the timestamp 2 puts this record ahead of
  // kA's 1.
  raw.run({"SET", key(kB), record(kB, 2).to_json()});
  // The listing passes over this value, while a load of the same key reports the decoding error.
  raw.run({"SET", key(kC), "garbage"});
  raw.run({"SET", "other:key", "x"});
  EXPECT_EQ(list(store), "bb,aa");
  EXPECT_EQ(load(store, kB), "wf bb000000-0000-4000-8000-000000000000");
  EXPECT_EQ(load(store, kC), "serialization error: expected value at line 1 column 1");

  // Reading a set as a string is an error from the server, not a value that fails to decode, so
  // the whole listing fails.
  raw.run({"SADD", std::string(ValkeyCheckpointStore::kKeyPrefix) + "set", "m"});
  EXPECT_EQ(list(store).substr(0, 31), "redis error: WRONGTYPE: Operati");
}

TEST_F(ValkeyStoreTest, ConnectionFailuresAndReconnecting) {
  struct Case {
    std::string url;
    const char* message;
  };
  // The first two URLs are refused on their text alone; the last gets as far as connecting. 111 is
  // Linux's number for a refused connection.
  const Case cases[] = {
      {"nope", "redis error: failed to parse URL: Redis URL did not parse - InvalidClientConfig"},
      {"rediss://127.0.0.1:1",
       "redis error: failed to parse URL: can't connect with TLS, the feature is not enabled - "
       "InvalidClientConfig"},
      {"redis://127.0.0.1:" + std::to_string(free_port()),
       "redis error: Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Store s;
    EXPECT_EQ(create(c.url, s), c.message);
    EXPECT_EQ(s, nullptr);
  }

  RedisServer server;
  Store store = must_create(server.url());
  EXPECT_EQ(save(store, record(kA, 1)), "ok");
  server.stop();
  EXPECT_EQ(load(store, kA).substr(0, 13), "redis error: ");
  server.restart();
  // The client connects again on a later command once its retry delay has passed.
  std::string after;
  // Up to 100 tries with 50 ms between them, about five seconds of waiting. An error text keeps
  // the loop going; "none" can only come from a server that answered.
  for (int i = 0; i < 100 && after != "none"; ++i) {
    after = load(store, kA);
    if (after != "none") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after, "none");  // a fresh server holds nothing
}

TEST_F(ValkeyStoreTest, PasswordNeverInMessages) {
  const std::string password = "hunter2-secret";
  RedisServer server(free_port(), password);
  const std::string base = "redis://127.0.0.1:" + std::to_string(server.port());
  Store s;
  const std::string wrong = create("redis://:wrong-" + password + "@" + base.substr(8), s);
  EXPECT_EQ(wrong.find(password), std::string::npos) << wrong;
  EXPECT_EQ(wrong.substr(0, 23), "redis error: WRONGPASS:");
  // Without the password the connection is made; every command is refused.
  EXPECT_EQ(create(base, s), "ok");
  EXPECT_EQ(save(s, record(kA, 1)), "redis error: NOAUTH: Authentication required.");
  EXPECT_EQ(create("redis://:" + password + "@" + base.substr(8), s), "ok");
  EXPECT_EQ(save(s, record(kA, 1)), "ok");
  EXPECT_EQ(load(s, kA), "wf aa000000-0000-4000-8000-000000000000");
  // The path of a Redis URL names a database number, which x is not; whatever text comes back must
  // not hold the password.
  EXPECT_EQ(create("redis://:" + password + "@" + base.substr(8) + "/x", s).find(password),
            std::string::npos);
}

// A scan may report a key twice; its record is read and listed once.
TEST_F(ValkeyStoreTest, ListReadsEachKeyOnce) {
  const std::string value = [] {
    auto bytes = record(kA, 1).to_msgpack();
    return std::string(bytes->begin(), bytes->end());
  }();
  // Atomic, since the handler need not run on the test's own thread.
  std::atomic<int> gets{0};
  FakeRedis fake([&](const std::vector<std::string>& argv) -> std::string {
    // A SCAN reply is the next cursor and a page of keys. Cursor 0 starts the scan and gets the
    // key twice with cursor 7; the next call gets it once more with cursor 0, which ends the scan.
    // Repeats thus occur within a page and across pages.
    if (argv[0] == "SCAN") {
      const std::string k = resp_bulk(key(kA));
      if (argv[1] == "0") return "*2\r\n" + resp_bulk("7") + "*2\r\n" + k + k;
      return "*2\r\n" + resp_bulk("0") + "*1\r\n" + k;
    }
    if (argv[0] == "GET") {
      ++gets;
      return resp_bulk(value);
    }
    // A listing that used a command other than SCAN and GET would get this error.
    return "-ERR unknown\r\n";
  });
  Store store = must_create(fake.url());
  EXPECT_EQ(list(store), "aa");
  // Three reports of the key, one read.
  EXPECT_EQ(gets.load(), 1);
}

}  // namespace valkey_checkpoint_store_test
