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
