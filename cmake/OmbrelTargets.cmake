# ombrel_library(NAME DEPS <libs...> TESTS <files...> TEST_DEPS <libs...>
#                [FUZZ_SOURCES <files...> FUZZ_DEPS <libs...>])
#
# One folder, one library: every *.cpp of the calling folder except the unit
# tests named in TESTS and the *_main.cpp and *_fuzz.cpp files. A folder without
# sources makes a header-only (INTERFACE) library. The TESTS form one GoogleTest
# binary NAME_test whose cases carry the label NAME, so CI can pick subsystems by
# label. A folder whose library pulls in much more than its parsers names the
# parser sources and their few libraries in FUZZ_SOURCES and FUZZ_DEPS, so the
# fuzzing build compiles only those.
function(ombrel_library name)
  cmake_parse_arguments(A "" "" "DEPS;TESTS;TEST_DEPS;FUZZ_SOURCES;FUZZ_DEPS" ${ARGN})
  ombrel_check_tests("${A_TESTS}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_main|_fuzz)\\.cpp$")
  foreach(t IN LISTS A_TESTS)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${t})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  ombrel_tests(${name} TESTS ${A_TESTS} DEPS ${name} ${A_TEST_DEPS})
  if(OMBREL_FUZZ AND A_FUZZ_SOURCES)
    ombrel_fuzzers(DEPS ${A_FUZZ_DEPS} SOURCES ${A_FUZZ_SOURCES})
  else()
    ombrel_fuzzers(DEPS ${name})
  endif()
endfunction()

# Unit tests are listed by name, never picked by a pattern, so a production file
# can never end up in a test binary. The other way round is checked too: a
# *_test.cpp that no list names would silently never run, so it stops the
# configuration.
function(ombrel_check_tests tests)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(f IN LISTS found)
    if(NOT f IN_LIST tests)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${f}: a unit test that no TESTS list names "
                          "(\"test\" in a file name is kept for unit tests and their helpers)")
    endif()
  endforeach()
  foreach(t IN LISTS tests)
    if(NOT t MATCHES "_test\\.cpp$" OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${t}: not a *_test.cpp file of this folder")
    endif()
  endforeach()
endfunction()

# ombrel_tests(NAME TESTS <files...> DEPS <libs...>): the named unit tests of the
# calling folder as one binary.
function(ombrel_tests name)
  cmake_parse_arguments(A "" "" "TESTS;DEPS" ${ARGN})
  if(NOT BUILD_TESTING OR NOT OMBREL_UNIT_TESTS OR NOT A_TESTS)
    return()
  endif()
  list(TRANSFORM A_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE tests)
  add_executable(${name}_test ${tests})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    OMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 300)
endfunction()

# ombrel_fuzzers(DEPS <libs...> [SOURCES <files...>]): one libFuzzer target per
# *_fuzz.cpp of the calling folder, built with SOURCES and linked to DEPS. Each
# file defines LLVMFuzzerTestOneInput. With OMBREL_FUZZ the target is a real
# fuzzer (clang); otherwise it is built against a small driver that replays the
# committed seeds in fuzz/seeds/<stem>/ as a ctest case.
function(ombrel_fuzzers)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    if(OMBREL_FUZZ)
      add_executable(${stem} ${src} ${A_SOURCES})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    elseif(BUILD_TESTING AND OMBREL_UNIT_TESTS)
      add_executable(${stem} ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      add_test(NAME fuzz_replay.${stem}
               COMMAND ${stem} ${PROJECT_SOURCE_DIR}/fuzz/seeds/${stem})
      set_tests_properties(fuzz_replay.${stem} PROPERTIES LABELS fuzz_replay TIMEOUT 120)
    else()
      continue()
    endif()
    target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${stem} PRIVATE ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY OMBREL_FUZZ_TARGETS ${stem})
  endforeach()
endfunction()
