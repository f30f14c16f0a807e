# mnemix_library(<name> SOURCES ... [LINKS ...]): static library target mnemix_<name>, headers included as
# "<folder>/<file>.hpp" from src/ (or from the repository root for desktop/ and tools/).
function(mnemix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(mnemix_${name} STATIC ${ARG_SOURCES})
  target_include_directories(mnemix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(mnemix_${name} PUBLIC ${ARG_LINKS})
endfunction()

# mnemix_test(<name> SOURCES ... [LINKS ...]): a GoogleTest executable whose cases CTest lists one by one.
function(mnemix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} mnemix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "MNEMIX_SQLITE_VEC_PATH=${MNEMIX_DEFAULT_VEC_PATH}" LABELS "${ARG_LABELS}")
endfunction()

# mnemix_suite_part(<suite> SOURCES ... [LINKS ...] [DEFINITIONS ...] [DEPENDS ...]): test files of one folder
# joining the GoogleTest program <suite>, which mnemix_add_suites() makes once every folder has added its part.
# One program per suite instead of one per folder: its files compile together in a few units and link once.
# CTest still runs each case in a process of its own.
function(mnemix_suite_part suite)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;DEFINITIONS;DEPENDS" ${ARGN})
  set(sources)
  foreach(source ${ARG_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY MNEMIX_SUITES ${suite})
  set_property(GLOBAL APPEND PROPERTY MNEMIX_SUITE_${suite}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY MNEMIX_SUITE_${suite}_LINKS ${ARG_LINKS})
  set_property(GLOBAL APPEND PROPERTY MNEMIX_SUITE_${suite}_DEFINITIONS ${ARG_DEFINITIONS})
  set_property(GLOBAL APPEND PROPERTY MNEMIX_SUITE_${suite}_DEPENDS ${ARG_DEPENDS})
endfunction()

function(mnemix_add_suites)
  get_property(suites GLOBAL PROPERTY MNEMIX_SUITES)
  list(REMOVE_DUPLICATES suites)
  foreach(suite ${suites})
    foreach(part SOURCES LINKS DEFINITIONS DEPENDS)
      get_property(${part} GLOBAL PROPERTY MNEMIX_SUITE_${suite}_${part})
      if(${part})
        list(REMOVE_DUPLICATES ${part})
      endif()
    endforeach()
    mnemix_test(${suite} SOURCES ${SOURCES} LINKS ${LINKS})
    if(DEFINITIONS)
      target_compile_definitions(${suite} PRIVATE ${DEFINITIONS})
    endif()
    if(DEPENDS)
      add_dependencies(${suite} ${DEPENDS})
    endif()
  endforeach()
endfunction()

# mnemix_pg_test(<name> SOURCES ... [LINKS ...] [FILTER <gtest filter>]): as mnemix_test, for tests that use
# PostgreSQL. CTest runs the cases twice, the process under TZ=Asia/Kolkata: with each test database's default
# zone UTC, then (the cases matching FILTER, all when none, named "...@kiritimati") Pacific/Kiritimati (+14).
function(mnemix_pg_test name)
  cmake_parse_arguments(ARG "" "FILTER" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} mnemix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Each property carries one value: the discovery splits a list value into several properties.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata" ENVIRONMENT_MODIFICATION "MNEMIX_TEST_PG_ZONE=set:UTC")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    TEST_SUFFIX "@kiritimati" TEST_FILTER "${ARG_FILTER}"
    PROPERTIES ENVIRONMENT "TZ=Asia/Kolkata" ENVIRONMENT_MODIFICATION "MNEMIX_TEST_PG_ZONE=set:Pacific/Kiritimati")
endfunction()

# Precompiled headers: the standard headers and the JSON library that nearly every unit includes, compiled once
# for the libraries and programs, and once more with GoogleTest for the test programs; every other C++ target
# reuses one of the two. Headers that only some units include (spdlog, cpp-httplib, Boost) stay out: a unit
# pays for loading a precompiled header by its size, and a larger one costs the units that do not need it more
# than it saves the others.
set(MNEMIX_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <deque>
    <exception> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
    <sstream> <stdexcept> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant>
    <vector> <nlohmann/json.hpp>)
add_library(mnemix_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(mnemix_pch PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(mnemix_pch PRIVATE ${MNEMIX_PCH_HEADERS})
add_library(mnemix_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(mnemix_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
target_precompile_headers(mnemix_pch_tests PRIVATE ${MNEMIX_PCH_HEADERS} <gtest/gtest.h>)
# The test programs' own units are compiled without optimisation: they are the largest units of the build (long
# test bodies, many lambdas and gtest macros), the code they test comes optimised from its libraries, and -O0
# compiles them about three times faster. The anchor matches, since GCC takes a precompiled header only at the
# optimisation level it was made with.
set(MNEMIX_TEST_COMPILE_OPTIONS -O0)
target_compile_options(mnemix_pch_tests PRIVATE ${MNEMIX_TEST_COMPILE_OPTIONS})
# Clang records the times of the headers in a precompiled header and refuses it once one differs; without them
# ccache can hand a header compiled in one clone to the units of another.
foreach(pch mnemix_pch mnemix_pch_tests)
  target_compile_options(${pch} PRIVATE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endforeach()

# Walks every folder of the build and hands each C++ target the precompiled headers that fit it: the test set
# (and the test units' options) to the programs that link GoogleTest, the plain set to the rest.
function(mnemix_use_precompiled_headers)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^mnemix_pch")
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      if(links AND ("GTest::gtest" IN_LIST links OR "mnemix_test_support" IN_LIST links))
        target_precompile_headers(${target} REUSE_FROM mnemix_pch_tests)
        target_compile_options(${target} PRIVATE ${MNEMIX_TEST_COMPILE_OPTIONS})
      else()
        target_precompile_headers(${target} REUSE_FROM mnemix_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
