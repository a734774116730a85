# BLAKE3: the reference C implementation as Debian's librust-blake3-dev installs it (compiled
# from there, never copied in), as the static library `vornek_blake3`. The portable code always;
# on x86-64 also the SSE2, SSE4.1, AVX2 and AVX-512 variants, each compiled for its own
# instruction set, between which the library chooses at run time by what the processor offers.
# Included by the engine's build and by the fuzz targets' own build, which compiles the engine's
# readers of stored memory entries.
include_guard(GLOBAL)

file(GLOB vornek_blake3_roots LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT vornek_blake3_roots)
  message(FATAL_ERROR "BLAKE3 sources not found: install librust-blake3-dev (scripts/bootstrap)")
endif()
list(SORT vornek_blake3_roots COMPARE NATURAL ORDER DESCENDING)
list(GET vornek_blake3_roots 0 vornek_blake3_dir)
add_library(vornek_blake3 STATIC ${vornek_blake3_dir}/blake3.c
            ${vornek_blake3_dir}/blake3_dispatch.c ${vornek_blake3_dir}/blake3_portable.c)
set_target_properties(vornek_blake3 PROPERTIES UNITY_BUILD OFF)
target_include_directories(vornek_blake3 SYSTEM PUBLIC ${vornek_blake3_dir})
target_compile_options(vornek_blake3 PRIVATE -w)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(vornek_blake3 PRIVATE ${vornek_blake3_dir}/blake3_sse2.c
                 ${vornek_blake3_dir}/blake3_sse41.c ${vornek_blake3_dir}/blake3_avx2.c
                 ${vornek_blake3_dir}/blake3_avx512.c)
  set_source_files_properties(${vornek_blake3_dir}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
  set_source_files_properties(${vornek_blake3_dir}/blake3_sse41.c PROPERTIES
                              COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${vornek_blake3_dir}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${vornek_blake3_dir}/blake3_avx512.c PROPERTIES
                              COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_sources(vornek_blake3 PRIVATE ${vornek_blake3_dir}/blake3_neon.c)
else()
  target_compile_definitions(vornek_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2
                                                   BLAKE3_NO_AVX512)
endif()
