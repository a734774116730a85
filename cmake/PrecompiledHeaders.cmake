# Precompiled headers. Every batch of the engine, the binding layers and the native tests begins
# by parsing the same standard and third-party headers (nlohmann/json alone takes two seconds);
# one precompiled copy per build tree saves that in each batch: a quarter of a test batch's
# compile time, a tenth of an instrumented engine batch's. Only outside headers go in: the
# project's own change too often.
#
# The unity batches already let a source lean on what its neighbours include, so a source that
# forgets an include is not caught by either; the header check (cmake/BuildChecks.cmake) is what
# holds each header to its own includes.
option(VORNEK_PRECOMPILED_HEADERS "Compile the common outside headers once per build tree" ON)

set(vornek_pch_headers
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <expected> <functional>
  <limits> <map> <memory> <mutex> <optional> <span> <string> <string_view> <unordered_map>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <asio/awaitable.hpp>)

# Gives `target` its own precompiled header: the common set and `ARGN` (more headers).
function(vornek_precompile_headers target)
  if(VORNEK_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${vornek_pch_headers} ${ARGN})
  endif()
endfunction()

# Lets `target` use the precompiled header of `donor`, built with the same compile options, when
# the donor has one.
function(vornek_reuse_precompiled_headers target donor)
  get_target_property(donor_headers ${donor} PRECOMPILE_HEADERS)
  if(VORNEK_PRECOMPILED_HEADERS AND donor_headers)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
