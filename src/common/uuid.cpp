#include "common/uuid.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/hex_digit.hpp"

namespace vornek::common {

namespace {

// One message per kind, in the order of UuidError::Kind.
constexpr std::array<std::string_view, 5> kUuidMessages = {
    "invalid character: found `{0}` at {1}",                            // invalid_character
    "invalid length: expected length 32 for simple format, found {1}",  // invalid_length
    "invalid group count: expected 5, found {1}",                       // invalid_group_count
    "invalid group length in group {1}: expected {2}, found {3}",       // invalid_group_length
    "failed to parse a UUID",                                           // failed
};

// Where the groups of the hyphenated form start, and how long each is.
constexpr std::array<std::size_t, 5> kGroupStart = {0, 9, 14, 19, 24};
constexpr std::array<std::size_t, 5> kGroupLength = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// 32 hex digits into bytes; false on any other character.
bool read_hex(std::string_view digits, Uuid::Bytes& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit_value(digits[2 * i]);
    const int low = hex_digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

bool read_hyphenated(std::string_view text, Uuid::Bytes& out) {
  std::array<char, 32> digits;
  std::size_t filled = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0 && text[kGroupStart[g] - 1] != '-') return false;
    text.copy(digits.data() + filled, kGroupLength[g], kGroupStart[g]);
    filled += kGroupLength[g];
  }
  return read_hex(std::string_view(digits.data(), digits.size()), out);
}

// The length in bytes of the UTF-8 sequence starting at `text[i]`, or 0 when it is malformed.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Why `text`, which none of the forms accepted, is not a UUID. The first fault in this order
// wins: a bad character anywhere; then, for unwrapped text without hyphens, its length; then
// the number of groups; then the first group of the wrong length.
UuidError diagnose(std::string_view text) {
  if (!is_utf8(text)) return UuidError::failed();
  std::string_view inner = text;
  std::size_t offset = 0;
  bool wrapped = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    inner = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    wrapped = false;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < inner.size();) {
    const std::size_t length = utf8_length(inner, i);
    if (length == 1 && inner[i] == '-') {
      if (hyphens < hyphen_at.size()) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (length != 1 || hex_digit_value(inner[i]) < 0) {
      return UuidError::invalid_character(std::string(inner.substr(i, length)), offset + i + 1);
    }
    i += length;
  }

  if (hyphens == 0 && !wrapped) return UuidError::invalid_length(text.size());
  if (hyphens != 4) return UuidError::invalid_group_count(hyphens + 1);
  for (std::size_t g = 0; g < 4; ++g) {
    if (hyphen_at[g] != kGroupStart[g + 1] - 1) {
      return UuidError::invalid_group_length(g, kGroupLength[g], hyphen_at[g] - kGroupStart[g]);
    }
  }
  if (inner.size() - kGroupStart[4] != kGroupLength[4]) {
    return UuidError::invalid_group_length(4, kGroupLength[4], inner.size() - kGroupStart[4]);
  }
  return UuidError::failed();
}

}  // namespace

UuidError UuidError::invalid_character(std::string character, std::size_t index) {
  UuidError error(Kind::invalid_character);
  error.character_ = std::move(character);
  error.a_ = index;
  return error;
}

UuidError UuidError::invalid_length(std::size_t length) {
  UuidError error(Kind::invalid_length);
  error.a_ = length;
  return error;
}

UuidError UuidError::invalid_group_count(std::size_t count) {
  UuidError error(Kind::invalid_group_count);
  error.a_ = count;
  return error;
}

UuidError UuidError::invalid_group_length(std::size_t group, std::size_t expected,
                                          std::size_t found) {
  UuidError error(Kind::invalid_group_length);
  error.a_ = group;
  error.b_ = expected;
  error.c_ = found;
  return error;
}

std::string UuidError::message() const {
  return fmt::format(fmt::runtime(kUuidMessages[static_cast<std::size_t>(kind_)]), character_, a_,
                     b_, c_);
}

namespace {

// Fills `out` from the system's secure random source; false when it cannot.
bool os_random(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// Bumped in a forked child: a thread's buffer filled before the fork belongs to the parent,
// which hands out the same bytes, so the child must not use it.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

bool fork_watch_installed() {
  static const bool installed = pthread_atfork(nullptr, nullptr, note_fork) == 0;
  return installed;
}

// Each thread draws its ids from a block of OS randomness, refilled when used up, so that a
// new id costs no system call. Bytes are wiped as they are handed out. Trivially destructible,
// so the thread-local needs no registration.
struct RandomPool {
  static constexpr std::size_t kSize = 4096;
  std::array<std::uint8_t, kSize> bytes;
  std::size_t next = kSize;  // first unused byte; kSize: empty
  std::uint64_t generation = 0;
};

thread_local RandomPool pool;

// 16 random bytes into `out`; false when the OS gives none.
bool pool_take(Uuid::Bytes& out) {
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (!fork_watch_installed()) return os_random(out.data(), out.size());
  if (pool.generation != generation) pool.next = RandomPool::kSize;
  if (pool.next + out.size() > RandomPool::kSize) {
    if (!os_random(pool.bytes.data(), RandomPool::kSize)) {
      pool.next = RandomPool::kSize;
      return false;
    }
    pool.next = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.next, out.size());
  std::memset(pool.bytes.data() + pool.next, 0, out.size());
  pool.next += out.size();
  return true;
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes;
  if (!pool_take(bytes)) {
    // getrandom is missing or failed (an old kernel, a seccomp filter): the library's source.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  Bytes bytes;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = read_hex(text, bytes);
      break;
    case 36:
      ok = read_hyphenated(text, bytes);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_hyphenated(text.substr(1, 36), bytes);
      break;
    case 45:
      ok = text.starts_with(kUrnPrefix) && read_hyphenated(text.substr(kUrnPrefix.size()), bytes);
      break;
    default:
      break;
  }
  if (!ok) return std::unexpected(diagnose(text));
  return Uuid(bytes);
}

std::string Uuid::to_simple() const {
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : bytes_) {
    constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::string Uuid::to_string() const {
  // Written in place: a run's and each exported span's id is made with it.
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  std::size_t group = 1;
  for (std::uint8_t byte : bytes_) {
    if (group < kGroupStart.size() && at + 1 == kGroupStart[group]) {
      ++at;  // past the hyphen before the next group
      ++group;
    }
    text[at++] = kDigits[byte >> 4];
    text[at++] = kDigits[byte & 0x0F];
  }
  return text;
}

// Built by appending: g++ 12 at -O3 reports a false overlap for `"{" + text + "}"`.
std::string Uuid::to_braced() const {
  std::string text;
  text.reserve(38);
  text += '{';
  text += to_string();
  text += '}';
  return text;
}

std::string Uuid::to_urn() const {
  std::string text;
  text.reserve(kUrnPrefix.size() + 36);
  text += kUrnPrefix;
  text += to_string();
  return text;
}

}  // namespace vornek::common
