# Read by llama.cpp's own configure (scripts/llama_cpp passes it as CMAKE_PROJECT_INCLUDE).
#
# llama.cpp's library proper (the model graphs of some 150 architectures, the vocabularies, the
# sampling chain) compiles at -O1: its work per token is building the graph that ggml computes,
# and at -O1 it compiles in two thirds of the time -O3 takes, the larger part of a cold build of
# the dependency, with no change in tokens per second measured on a 512-wide model (ggml's
# kernels, where the time goes, keep the release flags).
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL set_property TARGET llama APPEND PROPERTY COMPILE_OPTIONS -O1)
# Its sources, one architecture a file, spend most of their compile reading the same headers:
# compiled sixteen at a time they build in half the time. They share no macro or using-directive
# that could change another's meaning when read together; the one helper defined in two of them
# (a static ggml_view_2d_slice) keeps gemma4.cpp on its own.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL set_target_properties llama PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL set_source_files_properties ${CMAKE_SOURCE_DIR}/src/models/gemma4.cpp
  TARGET_DIRECTORY llama PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# g++ collects its garbage each time its heap has grown past 128 MB; a batch of sixteen grows it
# to gigabytes. A 1 GB floor and a fourfold growth leave one or two collections a batch, as in
# the module's own build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()
