# llama.cpp's Jinja template engine, built once per machine by scripts/llama_cpp_jinja from the
# same source as cmake/LlamaCpp.cmake, imported here as a static library. `vornek_jinja` is our
# one narrow header over it (src/jinja/jinja_env.hpp) with the engine linked in; only
# src/jinja/jinja_env.cpp includes the engine's headers.
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/llama_cpp_jinja
  OUTPUT_VARIABLE VORNEK_LLAMA_JINJA_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _llama_jinja_result)
if(NOT _llama_jinja_result EQUAL 0)
  message(FATAL_ERROR "scripts/llama_cpp_jinja failed (${_llama_jinja_result})")
endif()
message(STATUS "llama.cpp Jinja: ${VORNEK_LLAMA_JINJA_PREFIX}")
get_filename_component(_llama_jinja_dir ${VORNEK_LLAMA_JINJA_PREFIX} DIRECTORY)
# A change of the script makes another install: configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_llama_jinja_dir}/complete
  ${CMAKE_SOURCE_DIR}/scripts/llama_cpp_jinja)

add_library(vornek_llama_cpp_jinja STATIC IMPORTED)
set_target_properties(vornek_llama_cpp_jinja PROPERTIES
  IMPORTED_LOCATION ${VORNEK_LLAMA_JINJA_PREFIX}/lib/libllama_jinja.a)
