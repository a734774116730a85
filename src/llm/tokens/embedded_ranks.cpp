// Embeds the published rank files (hash-checked at configure time) with the assembler's .incbin,
// which keeps the compile instant however large the files are. Their paths come from a header
// that the build writes (src/llm/tokens/CMakeLists.txt); this file stays in the sources, so that
// every build of it, wherever its build directory, compiles the same function from the same place.
#include "llm/tokens/embedded_ranks.hpp"

#include "llm/tokens/embedded_rank_files.hpp"

// clang-format off
#define VORNEK_EMBED(sym, path)                                                    \
  __asm__(".section .rodata\n"                                                     \
          ".balign 16\n"                                                           \
          ".local " #sym "_begin\n" #sym "_begin:\n"                               \
          ".incbin \"" path "\"\n"                                                 \
          ".local " #sym "_end\n" #sym "_end:\n"                                   \
          ".byte 0\n"                                                              \
          ".previous\n");                                                          \
  extern "C" const char sym##_begin[] __asm__(#sym "_begin");                      \
  extern "C" const char sym##_end[] __asm__(#sym "_end");
// clang-format on

VORNEK_EMBED(vornek_ranks_o200k, VORNEK_RANK_FILE_O200K)
VORNEK_EMBED(vornek_ranks_cl100k, VORNEK_RANK_FILE_CL100K)
VORNEK_EMBED(vornek_ranks_p50k, VORNEK_RANK_FILE_P50K)
VORNEK_EMBED(vornek_ranks_r50k, VORNEK_RANK_FILE_R50K)

namespace vornek::llm::tokens {

std::string_view embedded_rank_file(EncodingName name) {
  const auto view = [](const char* b, const char* e) {
    return std::string_view(b, static_cast<std::size_t>(e - b));
  };
  switch (name) {
    case EncodingName::O200kBase:
      return view(vornek_ranks_o200k_begin, vornek_ranks_o200k_end);
    case EncodingName::Cl100kBase:
      return view(vornek_ranks_cl100k_begin, vornek_ranks_cl100k_end);
    case EncodingName::P50kBase:
    case EncodingName::P50kEdit:
      return view(vornek_ranks_p50k_begin, vornek_ranks_p50k_end);
    case EncodingName::R50kBase:
      return view(vornek_ranks_r50k_begin, vornek_ranks_r50k_end);
  }
  return {};
}

}  // namespace vornek::llm::tokens
