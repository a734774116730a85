# Locates Node's own Node-API headers (node_api.h, js_native_api.h, uv.h) and defines
# vornek_add_addon(), which links a Node addon that resolves every Node-API function at
# load time instead of linking against the host: --no-undefined proves it, and the
# version script exports only the two entry points Node looks up.

find_program(NODE_EXECUTABLE node REQUIRED)
execute_process(
  COMMAND ${NODE_EXECUTABLE} -p "require('path').resolve(process.execPath, '../../include/node')"
  OUTPUT_VARIABLE _node_include OUTPUT_STRIP_TRAILING_WHITESPACE)
find_path(NODE_API_INCLUDE_DIR node_api.h HINTS ${_node_include} /usr/include/node REQUIRED)
message(STATUS "Node-API headers: ${NODE_API_INCLUDE_DIR}")

add_library(node_api_headers INTERFACE)
target_include_directories(node_api_headers SYSTEM INTERFACE ${NODE_API_INCLUDE_DIR})
target_compile_definitions(node_api_headers INTERFACE NAPI_VERSION=9)

set(VORNEK_ADDON_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/addon.map)

function(vornek_add_addon target output_name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".node" OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${VORNEK_ADDON_VERSION_SCRIPT})
  target_link_options(${target} PRIVATE
    -Wl,--no-undefined
    -Wl,--version-script=${VORNEK_ADDON_VERSION_SCRIPT}
    -Wl,-Bsymbolic
    -Wl,--exclude-libs,ALL)
endfunction()
