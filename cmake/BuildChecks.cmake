# Checks that keep the build honest as the code grows. Both are part of the default target, so
# scripts/build runs them on every change; CI's test run (scripts/test) builds the include check
# but not the header check, a third of its build from cold. The sanitizer builds, which build
# named targets only, leave them out.

# Every header under src/ compiles on its own: one generated source per header includes that
# header and nothing else. The unity batches would hide a header that leans on what its includers
# happened to include before it; this fails it where it is. Compiled without optimisation or debug
# information: a header alone makes next to no code.
#
# Three quarters of a header's check went into the headers it includes. Precompiled sets of
# them ("tiers": the project headers that many others include, each with all it includes, and the
# most common sets of standard headers, largest first) save that: each header is checked with the
# first tier whose every header it includes anyway; cmake/header_check_tiers.js chooses (and says
# why the check stays exact) and writes the choice as a response file per header, rewritten only
# when it changes.
set(vornek_header_tier_llm
    "chrono,functional,variant,span,cstdint,string,string_view,optional,expected,memory,vector,nlohmann/json_fwd.hpp")
set(vornek_header_tier_small "cstdint,string,string_view,optional,expected,memory,vector")
set(vornek_header_tiers
  # the workflow engine's most included headers, each with all it includes
  "core/workflow_handler.hpp"
  "core/context.hpp"
  "core/session_ref_error.hpp"
  # the record codecs' headers: nlohmann/json.hpp brings most of the standard library with it
  "nlohmann/json.hpp,codec/record.hpp"
  # the model layer's most included headers
  "llm/completion_model.hpp"
  "llm/model_response.hpp"
  "nlohmann/json.hpp"
  # the JavaScript binding's headers
  "napi/js_ref.hpp"
  "llm/content/content_part.hpp"
  "llm/llm_error.hpp,${vornek_header_tier_small}"
  "runtime/oneshot.hpp"
  # the workflow engine's and pipelines' headers
  "core/workflow_error.hpp,events/owned_json.hpp"
  "${vornek_header_tier_llm}"
  "${vornek_header_tier_small}"
  "string,memory,optional"
  "string")

# The compile settings of the check; its tiers are built with the same, or g++ would not load them.
function(vornek_header_check_settings target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${target} PRIVATE vornek_node)
  target_compile_options(${target} PRIVATE -O0 -g0)
endfunction()

set(tier_args)
set(tier_pchs)
set(tier_index 0)
foreach(tier IN LISTS vornek_header_tiers)
  set(tier_target vornek_header_tier_${tier_index})
  set(tier_source ${CMAKE_BINARY_DIR}/header_check/tiers/${tier_target}.cpp)
  file(CONFIGURE OUTPUT ${tier_source} CONTENT "\n")
  add_library(${tier_target} OBJECT ${tier_source})
  vornek_header_check_settings(${tier_target})
  string(REPLACE "," ";" tier_headers "${tier}")
  list(TRANSFORM tier_headers REPLACE "(.+)" "<\\1>")
  target_precompile_headers(${tier_target} PRIVATE ${tier_headers})
  set(tier_pch ${CMAKE_BINARY_DIR}/CMakeFiles/${tier_target}.dir/cmake_pch.hxx)
  list(APPEND tier_pchs ${tier_pch}.gch)
  list(APPEND tier_args "${tier_pch}=${tier}")
  math(EXPR tier_index "${tier_index} + 1")
endforeach()

file(GLOB_RECURSE vornek_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
     ${CMAKE_SOURCE_DIR}/src/*.hpp)
# The libtorch library's own headers bring ATen (~10 s each): its sources include each of them
# first, which checks them alone in the one build that compiles that library.
list(FILTER vornek_headers EXCLUDE REGEX "^(tensor|train)/torch/")
set(header_check_sources)
set(header_check_options)
foreach(header IN LISTS vornek_headers)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source ${CMAKE_BINARY_DIR}/header_check/${name}.cpp)
  set(options ${CMAKE_BINARY_DIR}/header_check/tiers/${name}.rsp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "@${options}"
                              OBJECT_DEPENDS "${options};${tier_pchs}")
  list(APPEND header_check_sources ${source})
  list(APPEND header_check_options ${options})
endforeach()
list(TRANSFORM vornek_headers PREPEND ${CMAKE_SOURCE_DIR}/src/ OUTPUT_VARIABLE header_paths)
add_custom_command(
  OUTPUT ${header_check_options}
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/header_check_tiers.js ${CMAKE_SOURCE_DIR}/src
          ${CMAKE_BINARY_DIR}/header_check/tiers ${tier_args}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/header_check_tiers.js ${header_paths}
  COMMENT "Choosing the precompiled tier of each header's check"
  VERBATIM)

add_library(vornek_header_check OBJECT ${header_check_sources})
vornek_header_check_settings(vornek_header_check)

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
