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
