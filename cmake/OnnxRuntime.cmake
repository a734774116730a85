# ONNX Runtime's C API headers, fetched once per machine by scripts/onnxruntime_headers (see
# there). The runtime itself is not linked: src/onnx opens onnxruntime-node's shared library
# at run time. `vornek_onnxruntime_headers` carries the include directory; only the sources of
# src/onnx that call the runtime may use it.
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/onnxruntime_headers
  OUTPUT_VARIABLE VORNEK_ONNXRUNTIME_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _onnxruntime_headers_result)
if(NOT _onnxruntime_headers_result EQUAL 0)
  message(FATAL_ERROR "scripts/onnxruntime_headers failed (${_onnxruntime_headers_result})")
endif()
message(STATUS "ONNX Runtime headers: ${VORNEK_ONNXRUNTIME_INCLUDE}")
get_filename_component(_onnxruntime_headers_dir ${VORNEK_ONNXRUNTIME_INCLUDE} DIRECTORY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_onnxruntime_headers_dir}/complete)

add_library(vornek_onnxruntime_headers INTERFACE)
target_include_directories(vornek_onnxruntime_headers SYSTEM INTERFACE ${VORNEK_ONNXRUNTIME_INCLUDE})
