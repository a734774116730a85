# Checks that keep the build honest as the code grows. Both are part of the default target, so
# scripts/build (and with it CI) runs them; the sanitizer builds, which build named targets only,
# leave them out.

# Every header under src/ compiles on its own: one generated source per header includes that
# header and nothing else. The unity batches would hide a header that leans on what its includers
# happened to include before it; this fails it where it is. Compiled without optimisation or debug
# information: a header alone makes next to no code.
file(GLOB_RECURSE vornek_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
     ${CMAKE_SOURCE_DIR}/src/*.hpp)
set(header_check_sources)
foreach(header IN LISTS vornek_headers)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source ${CMAKE_BINARY_DIR}/header_check/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  list(APPEND header_check_sources ${source})
endforeach()
add_library(vornek_header_check OBJECT ${header_check_sources})
set_target_properties(vornek_header_check PROPERTIES UNITY_BUILD OFF)
target_link_libraries(vornek_header_check PRIVATE vornek_node)
target_compile_options(vornek_header_check PRIVATE -O0 -g0)

# The include rules of cmake/include_rules.js: Asio and nlohmann/json.hpp stay out of the headers
# that many files include.
file(GLOB_RECURSE include_rule_inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.hpp
     ${CMAKE_SOURCE_DIR}/src/*.cpp)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/include_rules.stamp
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/include_rules.js ${CMAKE_SOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/include_rules.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/include_rules.js ${include_rule_inputs}
  COMMENT "Checking the include rules"
  VERBATIM)
add_custom_target(vornek_include_check ALL DEPENDS ${CMAKE_BINARY_DIR}/include_rules.stamp)
