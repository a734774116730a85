# Profile-guided builds (scripts/build-release makes them; see there for the three steps).
#
# A run of JavaScript steps, a bridged provider call or a checkpoint save passes through many
# short functions of the event loop, the channels, the coroutines and the binding, each run once
# a crossing. Their time is bound by instruction fetch more than by their instruction count: a
# build laid out and inlined from a profile of those paths runs them 10 to 25 % faster. The
# profile must come from the same compiler and the same sources, so it is made by each such build
# from a training run, never kept in the repository.
#
# VORNEK_PROFILE_GUIDED:
#   generate  compile with counters; a run of the addon writes them into VORNEK_PROFILE_DIR
#   use       compile with the counters found there; code the training never ran is optimised
#             as in a plain build (-fprofile-partial-training), not for size
set(VORNEK_PROFILE_GUIDED "" CACHE STRING "Profile-guided build step: generate, use or empty")
set(VORNEK_PROFILE_DIR "" CACHE PATH "Where the training run's counters are written and read")

if(VORNEK_PROFILE_GUIDED)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "profile-guided builds are set up for g++ only")
  endif()
  if(NOT VORNEK_PROFILE_DIR)
    message(FATAL_ERROR "VORNEK_PROFILE_GUIDED needs VORNEK_PROFILE_DIR")
  endif()
  # The counters of an object are named after its path below the build directory, so the
  # training build and the final build, in different directories, name them alike.
  set(vornek_profile_paths -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  if(VORNEK_PROFILE_GUIDED STREQUAL "generate")
    add_compile_options(-fprofile-generate=${VORNEK_PROFILE_DIR} ${vornek_profile_paths})
    add_link_options(-fprofile-generate=${VORNEK_PROFILE_DIR})
  elseif(VORNEK_PROFILE_GUIDED STREQUAL "use")
    add_compile_options(-fprofile-use=${VORNEK_PROFILE_DIR} ${vornek_profile_paths}
                        -fprofile-partial-training -Wno-missing-profile)
    # Every object changes with each training run, so a cached compile would never be reused;
    # and the cache would not see a change of the counters it is not told about.
    set(CMAKE_CXX_COMPILER_LAUNCHER "")
    set(CMAKE_C_COMPILER_LAUNCHER "")
  else()
    message(FATAL_ERROR "VORNEK_PROFILE_GUIDED is '${VORNEK_PROFILE_GUIDED}': generate, use or empty")
  endif()
endif()
