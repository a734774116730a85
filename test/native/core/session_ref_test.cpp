/*
 * Exercises a registry that maps keys to live in-process objects, to descriptors of objects on
 * other nodes, or to both, together with its error values, lifetime names and type-erased object
 * handle. The registry tests share a fixture whose helpers run an awaitable operation to
 * completion on a small runtime, so that the test bodies read as straight-line code. The limit
 * tests first fill a registry in one task and then probe inserts, clones and transfers at that
 * edge. The last test checks that a dropped object is destroyed once the registry's locks are free
 * again.
 */
#include "core/session_ref.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "core/session_ref_error.hpp"

namespace session_ref_test {

using namespace std::chrono_literals;
using vornek::core::AnyError;
using vornek::core::kRefLifetimeNames;
using vornek::core::LiveObject;
using vornek::core::RefLifetime;
using vornek::core::RegistryKey;
using vornek::core::RemoteRefDescriptor;
using vornek::core::SessionRefError;
using vornek::core::SessionRefRegistry;
using vornek::core::SessionRefSerializable;
using vornek::runtime::Awaitable;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using Kind = SessionRefError::Kind;
using Registry = std::shared_ptr<SessionRefRegistry>;

namespace {

// Compared with message() in full, so the number 10000 and the dash belong to the expected text.
// The counts passed to fill() and fill_remote() below have to agree with that number.
constexpr const char* kCapacitySentence =
    "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in "
    "this workflow run";

struct Thing {
  int id = 0;
};

// The virtual destructor makes the class polymorphic. Without a virtual function, the type of an
// object behind a Base pointer could not be told at run time, and
// LiveObject.MatchesOnlyTheConcreteType needs the Derived to be found there.
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

// A serializable object, as a host binding's wrapper of a snapshot-able value would be.
struct Blob final : SessionRefSerializable {
  explicit Blob(std::string tag) : tag(std::move(tag)) {}
  // Answers the same three bytes whatever the tag. The tests here do not read them; the object
  // just has to satisfy the interface.
  std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const override {
    return std::vector<std::uint8_t>{1, 2, 3};
  }
  std::string type_tag() const override { return tag; }
  std::string tag;
};

// Each call makes a new object, so two handles with equal ids still refer to different things.
// Tests that compare handles therefore keep the one they inserted.
LiveObject thing(int id) {
  return LiveObject::of(std::make_shared<Thing>(Thing{id}));
}

// Descriptors made here differ in the node alone, so a second remote_on("peer-a") can be compared
// with a stored one by value.
RemoteRefDescriptor remote_on(std::string node) {
  return RemoteRefDescriptor{std::move(node), "app::Model", 1700000000000};
}

class SessionRefRegistryTest : public ::testing::Test {
 protected:
  // Awaits one registry operation as a task of its own and hands its result back.
  template <class T>
  T run(Awaitable<T> operation) {
    // The operation is moved along because an awaitable can be awaited once. The call blocks the
    // test thread until the result is there, so consecutive run() calls happen strictly one after
    // the other.
    return value_of(*rt_, std::move(operation));
  }
  // A void operation has no value to hand back, so the check is that block_on reports it as done.
  void run(Awaitable<void> operation) { EXPECT_TRUE(block_on(*rt_, std::move(operation))); }

  // Inserts `count` local entries in one task; answers how many succeeded.
  std::size_t fill(const Registry& registry, std::size_t count) {
    // The lambda captures nothing and takes what it needs as parameters: a coroutine copies its
    // parameters into its own frame, while captures would stay behind in the closure object. One
    // task for the whole loop also spares a blocking round trip for each entry.
    return run([](Registry registry, std::size_t count) -> Awaitable<std::size_t> {
      std::size_t stored = 0;
      for (std::size_t i = 0; i < count; ++i) {
        // Each awaitable in a statement of its own: g++ 12 mishandles temporaries in co_await.
        auto inserting =
            registry->insert(thing(static_cast<int>(i)), RefLifetime::UntilExplicitDrop);
        auto key = co_await std::move(inserting);
        // A refusal does not stop the loop, it just lowers the count. A result of 10000 for 10000
        // requested therefore proves that the limit was not hit early.
        stored += key ? 1 : 0;
      }
      co_return stored;
    }(registry, count));
  }

  // Adds `count` remote-only entries in one task; answers how many succeeded.
  std::size_t fill_remote(const Registry& registry, std::size_t count) {
    return run([](Registry registry, std::size_t count) -> Awaitable<std::size_t> {
      std::size_t stored = 0;
      for (std::size_t i = 0; i < count; ++i) {
        // A new random key each time makes each call add an entry instead of replacing one, so the
        // number of successes equals the number of descriptors added.
        auto inserting = registry->insert_remote(RegistryKey::new_v4(), remote_on("peer-a"));
        auto done = co_await std::move(inserting);
        stored += done ? 1 : 0;
      }
      co_return stored;
    }(registry, count));
  }

  // The second worker matters to ObjectsAreReleasedAfterTheLocks, where a destructor blocks one
  // worker while it waits for a task on another.
  std::shared_ptr<Runtime> rt_ = make_runtime(2);
  Registry registry_ = std::make_shared<SessionRefRegistry>();
};

}  // namespace

// Each case pairs an error with its kind, sentence, debug form and cause text; a null cause means
// that source() must answer null.
TEST(SessionRefError, EveryVariantWritesItsSentenceDebugTextAndCause) {
  // The key is given in upper case while the expected texts hold it in lower case, so the cases
  // also check that printing normalizes the letters.
  const RegistryKey key = *RegistryKey::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  const AnyError cause = AnyError::from_message("cannot encode a closed socket");
  struct Case {
    SessionRefError error;
    Kind kind;
    std::string message;
    std::string debug;
    const char* cause;
  };
  // The node id in the last case contains quotes. The sentence shows them as they are, while the
  // debug form puts a backslash before each, so the two texts cannot be built by the same plain
  // insertion.
  const Case cases[] = {
      {SessionRefError::capacity_exceeded(), Kind::CapacityExceeded, kCapacitySentence,
       "CapacityExceeded { cap: 10000 }", nullptr},
      {SessionRefError::serialization_failed("app::Socket", cause), Kind::SerializationFailed,
       "session ref serialization failed for type_tag app::Socket: cannot encode a closed socket",
       R"(SerializationFailed { type_tag: "app::Socket", source: "cannot encode a closed socket" })",
       "cannot encode a closed socket"},
      {SessionRefError::key_not_found(key), Kind::KeyNotFound,
       "session ref key 67e55044-10b1-426f-9247-bb680e5fe0c8 not found in source registry",
       R"(KeyNotFound { key: "67e55044-10b1-426f-9247-bb680e5fe0c8" })", nullptr},
      {SessionRefError::remote_ref_not_resolved(key, "node-\"7\""), Kind::RemoteRefNotResolved,
       "session ref `67e55044-10b1-426f-9247-bb680e5fe0c8` is a remote ref on node `node-\"7\"` "
       "\u2014 call peer.deref_session_ref() to resolve",
       R"(RemoteRefNotResolved { key: "67e55044-10b1-426f-9247-bb680e5fe0c8", origin_node_id: "node-\"7\"" })",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_text(), c.debug);
    if (c.cause == nullptr) {
      EXPECT_EQ(c.error.source(), nullptr);
    } else {
      // An ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(c.error.source(), nullptr);
      EXPECT_EQ(c.error.source()->message(), c.cause);
    }
    // Boxed as another error's cause, it keeps its sentence and debug form.
    const AnyError boxed(c.error);
    EXPECT_EQ(boxed.message(), c.message);
    EXPECT_EQ(boxed.debug_text(), c.debug);
  }
}

// The position in the table is the number of the lifetime: entry i must hold the enumerator whose
// value is i, and its name must lead back to it. Reordering the enum or the table alone fails
// here.
TEST(RefLifetime, NumbersAndNamesGoBothWays) {
  for (std::size_t i = 0; i < kRefLifetimeNames.size(); ++i) {
    const auto [lifetime, name] = kRefLifetimeNames[i];
    EXPECT_EQ(static_cast<std::size_t>(lifetime), i);
    EXPECT_EQ(vornek::core::ref_lifetime_name(lifetime), name);
    EXPECT_EQ(vornek::core::ref_lifetime_from_name(name), lifetime);
  }
  // A name outside the table gives nullopt, not some default lifetime.
  EXPECT_EQ(vornek::core::ref_lifetime_from_name("untilSnapshot"), std::nullopt);
}

TEST(LiveObject, MatchesOnlyTheConcreteType) {
  // The pointer is turned into a shared_ptr<Base> before of() sees it, so the static type is Base
  // while the object is a Derived. Matching has to go by the object's own type.
  const LiveObject derived = LiveObject::of(std::shared_ptr<Base>(std::make_shared<Derived>()));
  EXPECT_NE(derived.as<Derived>(), nullptr);
  EXPECT_EQ(derived.as<Base>(), nullptr);  // a base class is not the concrete type
  EXPECT_EQ(derived.as<Thing>(), nullptr);
  // A null pointer makes an empty handle, and asking an empty handle for a type answers null
  // instead of failing.
  EXPECT_FALSE(LiveObject::of(std::shared_ptr<Thing>()));
  EXPECT_EQ(LiveObject().as<Thing>(), nullptr);
}

TEST_F(SessionRefRegistryTest, LookupsOfALiveEntry) {
  auto blob = std::make_shared<Blob>("app::Blob");
  const RegistryKey key = *run(registry_->insert_serializable(blob));
  // Version 4 is the random kind of UUID: the key is not derived from the object.
  EXPECT_EQ(key.version(), 4);

  EXPECT_EQ(run(registry_->get_as<Blob>(key)), blob);
  // Asking for the wrong type answers null and leaves the entry alone, as the lookups after it
  // show.
  EXPECT_EQ(run(registry_->get_as<Thing>(key)), nullptr);
  EXPECT_EQ(run(registry_->get_serializable(key)), blob);
  // insert_serializable takes no lifetime argument; this is the one such an entry gets.
  EXPECT_EQ(run(registry_->lifetime_of(key)), RefLifetime::UntilContextDrop);
  EXPECT_FALSE(run(registry_->is_remote(key)));
  EXPECT_EQ(run(registry_->keys()), std::vector<RegistryKey>{key});
  EXPECT_EQ(run(registry_->len()), 1u);
  EXPECT_FALSE(run(registry_->is_empty()));
  const auto serializable = run(registry_->serializable_entries());
  ASSERT_EQ(serializable.size(), 1u);
  EXPECT_EQ(serializable[0].first, key);

  // An absent key: nothing, and no lifetime (not UntilContextDrop).
  const RegistryKey absent = RegistryKey::new_v4();
  EXPECT_FALSE(run(registry_->get(absent)));
  EXPECT_EQ(run(registry_->get_serializable(absent)), nullptr);
  EXPECT_EQ(run(registry_->get_remote(absent)), std::nullopt);
  EXPECT_EQ(run(registry_->lifetime_of(absent)), std::nullopt);
  EXPECT_FALSE(run(registry_->remove(absent)));
}

// Fills the registry to its limit, tries the ways to add a local entry, and then makes room to
// show that a single further insert goes through.
TEST_F(SessionRefRegistryTest, AFullRegistryRefusesEveryLocalInsert) {
  ASSERT_EQ(fill(registry_, 10000), 10000u);
  const RegistryKey first = run(registry_->keys()).front();
  const RegistryKey absent = RegistryKey::new_v4();

  struct Case {
    const char* name;
    // A function instead of a ready awaitable: each call makes a new operation at the moment of
    // the check, and an awaitable itself could be neither copied into a const table nor awaited
    // from there.
    std::function<Awaitable<std::expected<void, SessionRefError>>()> op;
  };
  // Each op maps its result to void so that one loop checks them all.
  const auto as_void = [](auto pending) -> Awaitable<std::expected<void, SessionRefError>> {
    // `pending` is a by-value parameter, so it lives in this coroutine's frame until it is awaited
    // here.
    auto result = co_await std::move(pending);
    if (!result) co_return std::unexpected(result.error());
    co_return std::expected<void, SessionRefError>{};
  };
  const Registry r = registry_;
  const Case cases[] = {
      {"insert", [&] { return as_void(r->insert(thing(1), RefLifetime::UntilContextDrop)); }},
      {"insert_serializable",
       [&] { return as_void(r->insert_serializable(std::make_shared<Blob>("t"))); }},
      {"insert_native", [&] { return as_void(r->insert_native(thing(2))); }},
      // Replacing an existing key is refused too: the check counts every entry.
      {"insert_with_key on a held key",
       [&] { return as_void(r->insert_with_key(first, std::make_shared<Blob>("t"))); }},
      {"clone_ref", [&] { return as_void(r->clone_ref(first)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.op());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kCapacitySentence);
    // Read again after each refusal, because a refused operation must leave no entry behind and
    // must not remove one either.
    EXPECT_EQ(run(registry_->len()), 10000u);
  }
  // The key is looked up before the capacity: an absent key is not found even when full.
  const auto missing = run(registry_->clone_ref(absent));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "session ref key " + absent.to_string() + " not found in source registry");
  EXPECT_FALSE(run(registry_->get(first)).as<Blob>());  // insert_with_key replaced nothing

  // Remote entries have their own count.
  EXPECT_TRUE(run(registry_->insert_remote(absent, remote_on("peer-a"))));

  // Both removals are needed. The registry holds 10000 local entries and one remote-only entry,
  // 10001 in all, and a local insert counts both sorts. Removing `first` leaves 10000, still full;
  // removing `absent` leaves 9999, so the next insert fits and the one after it is refused.
  ASSERT_TRUE(run(registry_->remove(first)));
  EXPECT_FALSE(run(registry_->remove(absent)));  // remote-only: removed, no object
  EXPECT_EQ(run(registry_->lifetime_of(absent)), std::nullopt);
  EXPECT_TRUE(run(registry_->insert(thing(3), RefLifetime::UntilContextDrop)));
  EXPECT_FALSE(run(registry_->insert(thing(4), RefLifetime::UntilContextDrop)));
}

// The opposite mix of the test above: the registry is filled with descriptors and holds no object
// at all.
TEST_F(SessionRefRegistryTest, RemoteEntriesCountForLocalInsertsButAreNotLive) {
  ASSERT_EQ(fill_remote(registry_, 10000), 10000u);
  // is_empty(), len() and keys() look at live objects, while remote_entries() looks at
  // descriptors. A registry can thus report itself empty and still refuse an insert.
  EXPECT_TRUE(run(registry_->is_empty()));
  EXPECT_EQ(run(registry_->len()), 0u);
  EXPECT_TRUE(run(registry_->keys()).empty());
  EXPECT_EQ(run(registry_->remote_entries()).size(), 10000u);

  // A new descriptor is refused; replacing one never fails.
  const auto refused = run(registry_->insert_remote(RegistryKey::new_v4(), remote_on("peer-b")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::CapacityExceeded);
  const RegistryKey held = run(registry_->remote_entries()).front().first;
  // Replacing keeps the number of descriptors at 10000, so the limit does not come into play.
  EXPECT_TRUE(run(registry_->insert_remote(held, remote_on("peer-b"))));
  EXPECT_EQ(run(registry_->get_remote(held))->origin_node_id, "peer-b");

  // Remote-only entries fill the limit of local inserts.
  const auto local = run(registry_->insert(thing(1), RefLifetime::UntilContextDrop));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind(), Kind::CapacityExceeded);

  // A local entry cannot take a descriptor while the remote ones are at the limit.
  const auto other = std::make_shared<SessionRefRegistry>();
  // With 9999 descriptors the local insert is entry number 10000 and still fits. The following
  // remote insert brings the descriptors to 10000, although the registry then holds 10001 entries,
  // because remote inserts are measured against descriptors alone. One more descriptor, on `own`,
  // would be number 10001 and is refused.
  ASSERT_EQ(fill_remote(other, 9999), 9999u);
  const RegistryKey own = run(other->insert(thing(2), RefLifetime::UntilContextDrop)).value();
  ASSERT_TRUE(run(other->insert_remote(RegistryKey::new_v4(), remote_on("peer-c"))));
  const auto described = run(other->insert_remote(own, remote_on("peer-c")));
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind(), Kind::CapacityExceeded);
  // The refusal must not leave a half-made change: the live entry stays without a descriptor.
  EXPECT_FALSE(run(other->is_remote(own)));

  // Removing a remote-only entry removes it and answers no object.
  EXPECT_FALSE(run(registry_->remove(held)));
  EXPECT_FALSE(run(registry_->is_remote(held)));
  EXPECT_EQ(run(registry_->lifetime_of(held)), std::nullopt);
}

// One key can carry an object and a descriptor at once. Adding the second must not drop the
// object, reset the lifetime or count as another entry.
TEST_F(SessionRefRegistryTest, ADescriptorOnALiveEntryKeepsTheObject) {
  const LiveObject object = thing(7);
  // UntilSnapshot differs from the UntilContextDrop that remote-only clones and serializable
  // inserts report, so a lifetime reset by insert_remote would show.
  const RegistryKey key = *run(registry_->insert(object, RefLifetime::UntilSnapshot));
  ASSERT_TRUE(run(registry_->insert_remote(key, remote_on("peer-a"))));

  EXPECT_TRUE(run(registry_->is_remote(key)));
  EXPECT_EQ(run(registry_->get(key)), object);
  EXPECT_EQ(run(registry_->get_remote(key)), remote_on("peer-a"));
  EXPECT_EQ(run(registry_->lifetime_of(key)), RefLifetime::UntilSnapshot);
  EXPECT_EQ(run(registry_->len()), 1u);
}

TEST_F(SessionRefRegistryTest, CloneSharesTheObjectAndLeavesTheDescriptorOut) {
  auto blob = std::make_shared<Blob>("app::Blob");
  const RegistryKey key = *run(registry_->insert_serializable(blob));
  ASSERT_TRUE(run(registry_->insert_remote(key, remote_on("peer-a"))));
  const RegistryKey copy = *run(registry_->clone_ref(key));
  EXPECT_NE(copy, key);
  EXPECT_EQ(run(registry_->get_as<Blob>(copy)), blob);
  // The copy answers as a serializable too, so clone_ref has to carry over both ways of reaching
  // the object.
  EXPECT_EQ(run(registry_->get_serializable(copy)), blob);
  EXPECT_FALSE(run(registry_->is_remote(copy)));
  EXPECT_EQ(run(registry_->len()), 2u);
  // Removing one leaves the other and the object.
  EXPECT_TRUE(run(registry_->remove(key)));
  EXPECT_EQ(run(registry_->get_as<Blob>(copy)), blob);

  // A clone of a remote-only entry is hollow: no object, no descriptor, but an entry.
  const RegistryKey remote = RegistryKey::new_v4();
  ASSERT_TRUE(run(registry_->insert_remote(remote, remote_on("peer-a"))));
  const RegistryKey hollow = *run(registry_->clone_ref(remote));
  EXPECT_FALSE(run(registry_->get(hollow)));
  EXPECT_FALSE(run(registry_->is_remote(hollow)));
  EXPECT_EQ(run(registry_->lifetime_of(hollow)), RefLifetime::UntilContextDrop);
  // Three entries exist here: `copy`, `remote` and `hollow`. keys() lists `copy` alone, since the
  // other two have no object, but drain() counts all three.
  EXPECT_EQ(run(registry_->keys()), std::vector<RegistryKey>{copy});
  EXPECT_EQ(run(registry_->drain()), 3u);  // the hollow entry counts
}

// insert_native makes the object reachable in two places: among the entries, which are read by
// awaiting, and in native_sync, which is read by a plain call. The steps below show when the two
// part and when they go together.
TEST_F(SessionRefRegistryTest, NativeSyncFollowsTheEntries) {
  const LiveObject object = thing(1);
  const RegistryKey key = *run(registry_->insert_native(object));
  EXPECT_EQ(registry_->get_native_sync(key), object);
  EXPECT_EQ(run(registry_->get(key)), object);
  // Taking hands the object out and clears its place, so the second take finds nothing.
  EXPECT_EQ(registry_->take_native_sync(key), object);
  EXPECT_FALSE(registry_->take_native_sync(key));
  EXPECT_EQ(run(registry_->get(key)), object);  // taking leaves the entry

  // Removing an entry takes its native_sync object with it, so insert_native + remove in a
  // loop leaves nothing behind.
  const RegistryKey removed = *run(registry_->insert_native(thing(2)));
  EXPECT_TRUE(run(registry_->remove(removed)));
  EXPECT_FALSE(registry_->get_native_sync(removed));

  const RegistryKey kept = *run(registry_->insert_native(thing(3)));
  ASSERT_TRUE(run(registry_->insert_remote(RegistryKey::new_v4(), remote_on("peer-a"))));
  // The three are `key`, whose native_sync object was taken but whose entry stayed, `kept`, and
  // the remote-only entry; `removed` is already gone. The native_sync object of `kept` is not
  // counted on top.
  EXPECT_EQ(run(registry_->drain()), 3u);
  EXPECT_FALSE(registry_->get_native_sync(kept));
  EXPECT_TRUE(run(registry_->remote_entries()).empty());
  EXPECT_TRUE(run(registry_->is_empty()));
}

// transfer_ref is called on the target and given the source. The entry keeps its key, and
// afterwards the source knows nothing of it.
TEST_F(SessionRefRegistryTest, TransferMovesAnEntryUnderItsKey) {
  const Registry target = std::make_shared<SessionRefRegistry>();
  auto blob = std::make_shared<Blob>("app::Blob");
  const RegistryKey key = *run(registry_->insert_serializable(blob));
  ASSERT_TRUE(run(registry_->insert_remote(key, remote_on("peer-a"))));
  // Another object under the same key in the target, there to be displaced: after the transfer the
  // target has one entry, not two.
  ASSERT_TRUE(run(target->insert_with_key(key, std::make_shared<Blob>("old"))));

  EXPECT_EQ(run(target->transfer_ref(*registry_, key)), key);
  // The target's entry under the key was replaced; the descriptor and object came along.
  EXPECT_EQ(run(target->get_as<Blob>(key)), blob);
  EXPECT_EQ(run(target->get_remote(key)), remote_on("peer-a"));
  EXPECT_EQ(run(target->len()), 1u);
  EXPECT_EQ(run(registry_->lifetime_of(key)), std::nullopt);
  EXPECT_FALSE(run(registry_->is_remote(key)));

  // Moving from an absent key fails and changes nothing.
  const auto missing = run(registry_->transfer_ref(*target, RegistryKey::new_v4()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::KeyNotFound);
}

// Source and target are one registry. A transfer that locked the two in turn would lock the same
// one twice, and one that erased the source entry last would erase its own result.
TEST_F(SessionRefRegistryTest, TransferOntoItselfChangesNothing) {
  const LiveObject object = thing(1);
  const RegistryKey key = *run(registry_->insert_native(object));
  EXPECT_EQ(run(registry_->transfer_ref(*registry_, key)), key);
  EXPECT_EQ(run(registry_->get(key)), object);
  EXPECT_EQ(registry_->get_native_sync(key), object);
  EXPECT_EQ(run(registry_->len()), 1u);

  const RegistryKey absent = RegistryKey::new_v4();
  // The key is still looked up when nothing has to move: an absent key is an error here as well,
  // not a silent success.
  const auto missing = run(registry_->transfer_ref(*registry_, absent));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "session ref key " + absent.to_string() + " not found in source registry");
}

// Capacity has to be checked before anything leaves the source; otherwise a refused transfer would
// lose the object. insert_native is used so that both places holding it can be checked.
TEST_F(SessionRefRegistryTest, TransferIntoAFullRegistryLeavesBothAsTheyWere) {
  const Registry target = std::make_shared<SessionRefRegistry>();
  ASSERT_EQ(fill(target, 10000), 10000u);
  const LiveObject object = thing(1);
  const RegistryKey key = *run(registry_->insert_native(object));

  const auto refused = run(target->transfer_ref(*registry_, key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kCapacitySentence);
  EXPECT_EQ(run(registry_->get(key)), object);
  EXPECT_EQ(registry_->get_native_sync(key), object);
  EXPECT_FALSE(run(target->get(key)));
  EXPECT_EQ(run(target->len()), 10000u);
}

namespace {

// Comes back into the registry from its destructor: through the native_sync mutex and, as a
// task on another worker, through the entries lock. Both answer only when the operation that
// dropped the object holds neither.
struct Reentrant final : SessionRefSerializable {
  Reentrant(std::shared_ptr<Runtime> rt, Registry registry, std::atomic<int>* clean)
      : rt(std::move(rt)), registry(std::move(registry)), clean(clean) {}
  ~Reentrant() override {
    registry->get_native_sync(RegistryKey::new_v4());
    // `clean` goes up if len() finishes within five seconds. If the operation dropping this object
    // still held the entries lock, len() could not get through; the wait would then run out and
    // the count stay behind, instead of the test hanging for good.
    if (finish(vornek::runtime::spawn(*rt, registry->len()), 5s)) ++*clean;
  }
  std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const override {
    return std::vector<std::uint8_t>{};
  }
  std::string type_tag() const override { return "test::Reentrant"; }

  // Owning pointers, so that runtime and registry are still there for the destructor. An object
  // stored in the registry it points to forms a cycle, which is broken when its entry is removed,
  // replaced or drained.
  std::shared_ptr<Runtime> rt;
  Registry registry;
  // Points to a local variable of the test, so the object must be destroyed before the test
  // returns; the final drain releases the last two.
  std::atomic<int>* clean;
};

}  // namespace

TEST_F(SessionRefRegistryTest, ObjectsAreReleasedAfterTheLocks) {
  std::atomic<int> clean{0};
  // The pointer is handed straight to the registry and no copy is kept, so replacing or draining
  // the entry destroys the object at that moment.
  const auto reentrant = [&] { return std::make_shared<Reentrant>(rt_, registry_, &clean); };
  const RegistryKey key = RegistryKey::new_v4();

  // Replaced by insert_with_key.
  ASSERT_TRUE(run(registry_->insert_with_key(key, reentrant())));
  ASSERT_TRUE(run(registry_->insert_with_key(key, std::make_shared<Blob>("b"))));
  EXPECT_EQ(clean.load(), 1);

  // Replaced in the target of a transfer.
  const Registry source = std::make_shared<SessionRefRegistry>();
  // The source entry has no object, so the count can rise just by the one displaced in registry_.
  ASSERT_TRUE(run(source->insert_remote(key, remote_on("peer-a"))));
  ASSERT_TRUE(run(registry_->insert_with_key(key, reentrant())));
  ASSERT_TRUE(run(registry_->transfer_ref(*source, key)));
  EXPECT_EQ(clean.load(), 2);

  // Drained, from the entries and from native_sync.
  ASSERT_TRUE(run(registry_->insert(LiveObject::of(reentrant()), RefLifetime::UntilContextDrop)));
  ASSERT_TRUE(run(registry_->insert_native(LiveObject::of(reentrant()))));
  // The three are the transferred remote-only entry and the two inserted above. Their two objects
  // take the count from 2 to 4; the one from insert_native is held by its entry and by
  // native_sync, so it dies when the second of them lets go.
  EXPECT_EQ(run(registry_->drain()), 3u);
  EXPECT_EQ(clean.load(), 4);
}

}  // namespace session_ref_test
