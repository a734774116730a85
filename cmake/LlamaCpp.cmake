# llama.cpp and its ggml, built once per machine by scripts/llama_cpp (see there) and imported
# here as static libraries: `vornek_llama_cpp` links llama with the ggml libraries in the order
# the static linker needs. Every build tree links the same uninstrumented Release install; the
# addons keep its symbols out of their dynamic symbol table (-Wl,--exclude-libs,ALL in
# vornek_add_addon).
#
# Configure runs the script (it answers at once once the install exists); when the install's
# marker disappears, the next build configures again and so rebuilds it.
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/llama_cpp
  OUTPUT_VARIABLE VORNEK_LLAMA_CPP_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _llama_cpp_result)
if(NOT _llama_cpp_result EQUAL 0)
  message(FATAL_ERROR "scripts/llama_cpp failed (${_llama_cpp_result})")
endif()
message(STATUS "llama.cpp: ${VORNEK_LLAMA_CPP_PREFIX}")
get_filename_component(_llama_cpp_dir ${VORNEK_LLAMA_CPP_PREFIX} DIRECTORY)
# A change of the script or of its build settings makes another install: configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_llama_cpp_dir}/complete
  ${CMAKE_SOURCE_DIR}/scripts/llama_cpp ${CMAKE_SOURCE_DIR}/cmake/llama_cpp_build.cmake)

function(_vornek_import_static name file)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${VORNEK_LLAMA_CPP_PREFIX}/lib/${file})
endfunction()
_vornek_import_static(vornek_llama_cpp_llama libllama.a)
_vornek_import_static(vornek_llama_cpp_ggml libggml.a)
_vornek_import_static(vornek_llama_cpp_ggml_cpu libggml-cpu.a)
_vornek_import_static(vornek_llama_cpp_ggml_base libggml-base.a)

add_library(vornek_llama_cpp INTERFACE)
target_include_directories(vornek_llama_cpp SYSTEM INTERFACE ${VORNEK_LLAMA_CPP_PREFIX}/include)
target_link_libraries(vornek_llama_cpp INTERFACE
  vornek_llama_cpp_llama vornek_llama_cpp_ggml vornek_llama_cpp_ggml_cpu
  vornek_llama_cpp_ggml_base Threads::Threads m dl)
