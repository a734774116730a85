# whisper.cpp, built once per machine by scripts/whisper_cpp against the ggml of
# cmake/LlamaCpp.cmake (see there), and imported here as a static library: `vornek_whisper_cpp`
# links whisper with that ggml. Only the speech-to-text back-end links it, and only its whisper.cpp
# source includes whisper.h.
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/whisper_cpp
  OUTPUT_VARIABLE VORNEK_WHISPER_CPP_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _whisper_cpp_result)
if(NOT _whisper_cpp_result EQUAL 0)
  message(FATAL_ERROR "scripts/whisper_cpp failed (${_whisper_cpp_result})")
endif()
message(STATUS "whisper.cpp: ${VORNEK_WHISPER_CPP_PREFIX}")
get_filename_component(_whisper_cpp_dir ${VORNEK_WHISPER_CPP_PREFIX} DIRECTORY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_whisper_cpp_dir}/complete)

add_library(vornek_whisper_cpp_whisper STATIC IMPORTED)
set_target_properties(vornek_whisper_cpp_whisper PROPERTIES
  IMPORTED_LOCATION ${VORNEK_WHISPER_CPP_PREFIX}/lib/libwhisper.a)
add_library(vornek_whisper_cpp INTERFACE)
target_include_directories(vornek_whisper_cpp SYSTEM INTERFACE ${VORNEK_WHISPER_CPP_PREFIX}/include)
target_link_libraries(vornek_whisper_cpp INTERFACE vornek_whisper_cpp_whisper vornek_llama_cpp)
