# qm_package(<name> [DEPS qm_x ...] [PUBLIC_LIBS ext ...] [LIBS ext ...] [TEST_LIBS ...])
#
# Builds the static library qm_<name> from the *.cpp files of the current directory, the test
# program qm_<name>_test from its *_test.cpp files (registered with CTest) and, with QM_FUZZ,
# one libFuzzer program per *_fuzz.cpp file. Headers are included by path from lib/.
# Third-party libraries are linked privately (LIBS) unless a public header of the package
# includes theirs (PUBLIC_LIBS); the other packages (DEPS) are public.
function(qm_package name)
  cmake_parse_arguments(P "" "" "DEPS;PUBLIC_LIBS;LIBS;TEST_LIBS" ${ARGN})
  set(target qm_${name})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")

  if(sources)
    add_library(${target} STATIC ${sources})
    set_property(GLOBAL APPEND PROPERTY QM_PACKAGES ${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} PUBLIC ${P_DEPS} ${P_PUBLIC_LIBS} fmt::fmt Threads::Threads
      PRIVATE ${P_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} INTERFACE ${P_DEPS} ${P_PUBLIC_LIBS} ${P_LIBS} fmt::fmt Threads::Threads)
  endif()

  if(QM_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_LIBS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      QM_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT 300)
  endif()

  if(QM_FUZZ)
    foreach(fuzzer ${fuzzers})
      get_filename_component(fuzz_name ${fuzzer} NAME_WE)
      add_executable(qm_${fuzz_name} ${fuzzer})
      target_link_libraries(qm_${fuzz_name} PRIVATE ${target})
      target_link_options(qm_${fuzz_name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY QM_FUZZERS qm_${fuzz_name})
      # The seed corpus: valid inputs under testdata/fuzz/<name of the fuzz file>/.
      set_property(GLOBAL APPEND PROPERTY QM_FUZZER_SEEDS
        ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${fuzz_name})
    endforeach()
  endif()
endfunction()
