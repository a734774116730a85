/*
 * Covers reading and writing UUIDs in their text forms, the message given for each kind of
 * malformed text, and the making of random version 4 ids. The last three tests look for repeated
 * ids: within one thread, between threads, and between a process and its forked child. The latter
 * two matter because ids are cut from buffered randomness, which must be neither shared nor
 * duplicated.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace uuid_test {

using vornek::common::Uuid;

TEST(Uuid, ReadsEveryFormAndWritesThemBack) {
  // Simple, hyphenated, braced, URN and upper-case spellings of one value; output is lower case
  // whatever the input was.
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",       "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid) << uuid.error().message();
    EXPECT_EQ(uuid->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(uuid->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(uuid->to_braced(), "{67e55044-10b1-426f-9247-bb680e5fe0c8}");
    EXPECT_EQ(uuid->to_urn(), "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(uuid->bytes()[0], 0x67);
    EXPECT_EQ(uuid->bytes()[15], 0xc8);
    EXPECT_EQ(uuid->version(), 4);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

// Character positions are 1-based byte offsets into the whole text, a "{" or "urn:uuid:" in
// front included; group numbers start at 0.
TEST(Uuid, TellsWhyTextIsNotAUuid) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The rows also fix which fault wins when there are several. A bad character comes before the
  // group count: the text with a space at 9 has only four groups, yet the space is reported. The
  // count comes before group lengths, and of several wrong groups the first is named. Positions
  // include the prefix: 9 bytes of "urn:uuid:" plus 36 make the last digit 45. The byte FF is not
  // UTF-8, so it gets the general message.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a",
       "invalid length: expected length 32 for simple format, found 33"},
      {"67e5504410b1426f9247bb680e5fe0cg", "invalid character: found `g` at 32"},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 1"},
      {"67e55044 10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 9"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cX}", "invalid character: found `X` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `Z` at 45"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9\x38",
       "invalid character: found `\xc3\xa9` at 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"-", "invalid group count: expected 5, found 2"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f-92471-bb680e5fe0c",
       "invalid group length in group 3: expected 4, found 5"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 4: expected 12, found 13"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}",
       "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xff", "failed to parse a UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << parsed->to_string();
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(Uuid, NewV4IsRandomWithVersionAndVariantBits) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid uuid = Uuid::new_v4();
    EXPECT_EQ(uuid.version(), 4);
    // The top two bits of byte 8 must be 10, which leaves it between 80 and BF.
    EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(Uuid::parse(uuid.to_string()), uuid);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Ids come from per-thread buffers of OS randomness: threads must not hand out the same bytes.
TEST(Uuid, NewV4IsDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 600;  // more than one buffer's worth per thread
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets a reference to its own vector. The outer vector already has its full size,
    // so the references stay valid, and t is not captured because the loop goes on changing it.
    threads.emplace_back([&out = made[t]] {
      for (int i = 0; i < kEach; ++i) out.push_back(Uuid::new_v4());
    });
  }
  // The lists are read only after every thread has finished writing them.
  for (auto& thread : threads) thread.join();
  std::set<Uuid> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A forked child starts with a copy of its parent's buffer; it must not hand out the ids the
// parent is about to.
TEST(Uuid, ForkedChildDoesNotRepeatParentIds) {
  (void)Uuid::new_v4();  // the buffer is filled
  int fds[2];
  // The pipe has to exist before the fork so that both processes hold its ends.
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid::Bytes bytes = Uuid::new_v4().bytes();
    const ssize_t wrote = write(fds[1], bytes.data(), bytes.size());
    // _exit leaves at once, so the child neither goes on with the remaining tests nor flushes
    // output buffers copied from the parent.
    _exit(wrote == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing makes the read return 0
  // instead of blocking forever.
  close(fds[1]);
  // Made after the fork, this is the parent's next id, the very one a child using its copied
  // buffer would also hand out.
  const Uuid parent = Uuid::new_v4();
  Uuid::Bytes bytes{};
  ASSERT_EQ(read(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Uuid(bytes), parent);
  // An all-zero array would also differ from the parent's id; the version shows that a real id
  // came through the pipe.
  EXPECT_EQ(Uuid(bytes).version(), 4);
}

}  // namespace uuid_test
