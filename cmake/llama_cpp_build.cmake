# Read by llama.cpp's own configure (scripts/llama_cpp passes it as CMAKE_PROJECT_INCLUDE).
#
# llama.cpp's library proper (the model graphs of some 150 architectures, the vocabularies, the
# sampling chain) compiles at -O1: its work per token is building the graph that ggml computes,
# and at -O1 it compiles in two thirds of the time -O3 takes, the larger part of a cold build of
# the dependency, with no change in tokens per second measured on a 512-wide model (ggml's
# kernels, where the time goes, keep the release flags).
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL set_property TARGET llama APPEND PROPERTY COMPILE_OPTIONS -O1)
