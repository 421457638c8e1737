# kavo_library(<name> [DEPS <targets...>] [TEST_DEPS <targets...>]
#               [EXCLUDE <files...>])
#
# Declares the static library of the calling directory. Sources are every
# *.cc below the directory except tests (*_test.cc), fuzz targets (*_fuzz.cc)
# and benchmarks (*_bench.cc), so adding a file needs no edit here. The
# directory's tests become one GoogleTest binary, <name>_tests (only those
# whose path matches KAVO_TEST_ONLY when that is set); each fuzz target and
# benchmark becomes its own executable. EXCLUDE names sources (relative to the
# directory) that belong to another target.
function(kavo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM all_sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(sources)
  set(tests)
  set(fuzzers)
  set(benches)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND tests ${src})
    elseif(src MATCHES "_fuzz\\.cc$")
      list(APPEND fuzzers ${src})
    elseif(src MATCHES "_bench\\.cc$")
      list(APPEND benches ${src})
    elseif(src MATCHES "/testing/")
      # Test-only helpers, linked into the tests below.
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(KAVO_TEST_ONLY)
    list(FILTER tests INCLUDE REGEX "${KAVO_TEST_ONLY}")
  endif()
  # Helpers under any testing/ directory, e.g. quic/testing/.
  set(testing_sources ${all_sources})
  list(FILTER testing_sources INCLUDE REGEX "/testing/")
  list(FILTER testing_sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(KAVO_TESTS AND tests)
    add_executable(${name}_tests ${tests} ${testing_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
  if(KAVO_FUZZ)
    foreach(src IN LISTS fuzzers)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_link_libraries(${fuzz_name} PRIVATE ${name})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
  if(KAVO_BENCH)
    foreach(src IN LISTS benches)
      get_filename_component(bench_name ${src} NAME_WE)
      add_executable(${bench_name} ${src})
      target_link_libraries(${bench_name} PRIVATE ${name})
    endforeach()
  endif()
endfunction()
