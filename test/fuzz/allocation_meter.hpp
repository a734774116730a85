#pragma once
// An allocation meter for the fuzz targets of the compact readers: it replaces the global
// operator new and delete, and while armed keeps the bytes asked for and not yet given back, and
// the most of them at once. metered() runs one decode armed and ends the run when its peak passes
// what a decode of that many bytes may hold (decode_bound).
//
// Replacements are defined once in a program and are never inline: include this from the one
// source file of a target, and from nothing else. Every form is replaced, the aligned and nothrow
// ones too, so that no sanitizer runtime links in a form of its own next to these (clang's static
// AddressSanitizer runtime brings its operator new only when one is missing; with g++'s shared one
// the program's own win).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "codec/compact_reader.hpp"

namespace vornek::fuzz {

//! What a decode of `n` input bytes may hold at its peak. The reader charges the elements of
//! every collection against one budget (CompactReader::limit_for), before it
//! builds them; a list's growth leaves behind a buffer half the new one at most, and one list
//! grows at a time, so the elements peak at one and a half budgets. Texts and bytes are copies
//! of their wire bytes, which cost a byte of count besides: n at most. The last 64 KiB is for
//! the small rest, a fault's message and the like.
constexpr std::size_t decode_bound(std::size_t n) {
  const std::size_t budget = codec::CompactReader::limit_for(n);
  return budget + budget / 2 + n + 64 * 1024;
}

namespace meter {

// Ahead of each block: its size, and the window it was metered in (0: none). The header fills
// the block's alignment, at least that of max_align_t, so what follows stays aligned.
struct Header {
  std::size_t size;
  std::uint64_t window;
};
constexpr std::size_t kMinimumOffset = alignof(std::max_align_t);
static_assert(sizeof(Header) <= kMinimumOffset);

// Only the thread that armed the meter counts: libFuzzer's own threads keep out of it.
inline thread_local bool armed = false;
inline std::uint64_t window = 0;
inline std::size_t live = 0;
inline std::size_t peak = 0;

inline std::size_t offset_for(std::size_t align) noexcept {
  return align > kMinimumOffset ? align : kMinimumOffset;
}

inline Header* header_of(void* block) noexcept {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - sizeof(Header));
}

inline void* allocate(std::size_t size, std::size_t align) noexcept {
  const std::size_t offset = offset_for(align);
  if (size > SIZE_MAX - offset) return nullptr;
  void* base = nullptr;
  if (align <= kMinimumOffset) {
    base = std::malloc(size + offset);
  } else if (posix_memalign(&base, align, size + offset) != 0) {
    base = nullptr;
  }
  if (base == nullptr) return nullptr;
  void* block = static_cast<unsigned char*>(base) + offset;
  *header_of(block) = Header{size, armed ? window : 0};
  if (armed) {
    live += size;
    if (live > peak) peak = live;
  }
  return block;
}

inline void release(void* block, std::size_t align) noexcept {
  if (block == nullptr) return;
  const Header header = *header_of(block);
  if (armed && header.window == window) live -= header.size;
  std::free(static_cast<unsigned char*>(block) - offset_for(align));
}

inline void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* block = allocate(size, align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// A new window: blocks from before it are given back uncounted, so that its peak is its own.
inline void arm() noexcept {
  ++window;
  live = 0;
  peak = 0;
  armed = true;
}

//! Ends the window and returns the most bytes held at once in it.
inline std::size_t disarm() noexcept {
  armed = false;
  return peak;
}

}  // namespace meter

//! Runs `decode()` with the meter armed, and aborts when its peak passes decode_bound(n).
template <class Decode>
auto metered(std::size_t n, Decode&& decode) {
  meter::arm();
  auto result = decode();
  const std::size_t peak = meter::disarm();
  if (peak > decode_bound(n)) {
    std::fprintf(stderr,
                 "a decode of %zu bytes held %zu bytes at its peak, over the bound of %zu\n", n,
                 peak, decode_bound(n));
    std::abort();
  }
  return result;
}

//! Runs `run()` with the meter armed and returns the most bytes it held at once: for a target
//! whose bound is not a decode's.
template <class Run>
std::size_t peak_held(Run&& run) {
  meter::arm();
  run();
  return meter::disarm();
}

//! Whether a record written again and read back may fail as it did: only with TooLarge, and only
//! when the writing is shorter than the bytes first read, since fewer bytes have a smaller
//! budget that the same collections may overrun.
inline bool budget_explains(const codec::CompactError& error, std::size_t written,
                            std::size_t original) {
  return error.kind() == codec::CompactError::Kind::TooLarge && written < original;
}

}  // namespace vornek::fuzz

void* operator new(std::size_t size) {
  return vornek::fuzz::meter::allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
  return vornek::fuzz::meter::allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vornek::fuzz::meter::allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vornek::fuzz::meter::allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return vornek::fuzz::meter::allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return vornek::fuzz::meter::allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return vornek::fuzz::meter::allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return vornek::fuzz::meter::allocate(size, static_cast<std::size_t>(align));
}

void operator delete(void* block) noexcept {
  vornek::fuzz::meter::release(block, 0);
}
void operator delete[](void* block) noexcept {
  vornek::fuzz::meter::release(block, 0);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  vornek::fuzz::meter::release(block, 0);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  vornek::fuzz::meter::release(block, 0);
}
void operator delete(void* block, std::size_t) noexcept {
  vornek::fuzz::meter::release(block, 0);
}
void operator delete[](void* block, std::size_t) noexcept {
  vornek::fuzz::meter::release(block, 0);
}
void operator delete(void* block, std::align_val_t align) noexcept {
  vornek::fuzz::meter::release(block, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::align_val_t align) noexcept {
  vornek::fuzz::meter::release(block, static_cast<std::size_t>(align));
}
void operator delete(void* block, std::align_val_t align, const std::nothrow_t&) noexcept {
  vornek::fuzz::meter::release(block, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::align_val_t align, const std::nothrow_t&) noexcept {
  vornek::fuzz::meter::release(block, static_cast<std::size_t>(align));
}
void operator delete(void* block, std::size_t, std::align_val_t align) noexcept {
  vornek::fuzz::meter::release(block, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::size_t, std::align_val_t align) noexcept {
  vornek::fuzz::meter::release(block, static_cast<std::size_t>(align));
}
