# ombrel_library(NAME DEPS <libs...> TEST_DEPS <libs...>)
#
# One folder, one static library: every *.cpp of the calling folder except the
# *_test.cpp and *_main.cpp files. The *_test.cpp files form one GoogleTest binary
# NAME_test whose cases carry the label NAME, so CI can pick subsystems by label.
function(ombrel_library name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main|_fuzz)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  ombrel_tests(${name} DEPS ${name} ${A_TEST_DEPS})
  ombrel_fuzzers(DEPS ${name})
endfunction()

# ombrel_tests(NAME DEPS <libs...>): the *_test.cpp files of the calling folder.
function(ombrel_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_test ${tests})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    OMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 300)
endfunction()

# ombrel_fuzzers(DEPS <libs...>): one libFuzzer target per *_fuzz.cpp of the
# calling folder. Each file defines LLVMFuzzerTestOneInput. With OMBREL_FUZZ the
# target is a real fuzzer (clang); otherwise it is built against a small driver
# that replays the committed seeds in fuzz/seeds/<stem>/ as a ctest case.
function(ombrel_fuzzers)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    if(OMBREL_FUZZ)
      add_executable(${stem} ${src})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    elseif(BUILD_TESTING)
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
