# The one configuration of standalone Asio that every file of the project
# compiles with (included before any target is declared).
#
# Asio decides part of its configuration from macros the standard library
# defines, so its result depends on which headers a file included before
# Asio: ASIO_HAS_STD_ALIGNED_ALLOC follows libstdc++'s
# _GLIBCXX_HAVE_ALIGNED_ALLOC, which exists only once a standard header is
# in. Two files that disagree build two different Asio into one program (a
# coroutine frame allocated with aligned_alloc in one is freed with operator
# delete in the other). Here the configuration Asio reaches with the standard
# library fully included is taken once and passed on the command line to
# every file, so no include order can change it; configuring fails if any
# Asio macro still depends on what a file includes first.

set(_kavo_asio_definitions ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio 1.22 looks for coroutines on clang only through <experimental/coroutine>,
# which libstdc++ lacks; clang 14 has the C++20 ones (the fuzz build uses it).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND _kavo_asio_definitions ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# The ASIO_* macros defined after `prelude` and Asio's configuration, as a
# list of "NAME VALUE" lines, compiled with `definitions`.
function(_kavo_asio_macros out prelude definitions)
  set(dir ${CMAKE_BINARY_DIR}/kavo_asio_check)
  file(MAKE_DIRECTORY ${dir})
  string(MD5 key "${prelude}")
  set(source ${dir}/${key}.cc)
  file(WRITE ${source} "${prelude}#include <asio/detail/config.hpp>\n")
  set(flags -std=c++${CMAKE_CXX_STANDARD} -pthread)
  foreach(definition IN LISTS definitions)
    list(APPEND flags -D${definition})
  endforeach()
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} -E -dM ${source}
    OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not preprocess Asio's configuration:\n${errors}")
  endif()
  string(REGEX MATCHALL "#define ASIO_[^\n]*" lines "${dump}")
  list(SORT lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Everything libstdc++ and glibc may define that Asio's configuration reads.
set(_kavo_asio_full_prelude "")
foreach(header IN ITEMS version cstddef cstdlib memory new string thread mutex
                        future atomic chrono coroutine system_error unistd.h pthread.h)
  string(APPEND _kavo_asio_full_prelude "#include <${header}>\n")
endforeach()

_kavo_asio_macros(_bare "" "${_kavo_asio_definitions}")
_kavo_asio_macros(_full "${_kavo_asio_full_prelude}" "${_kavo_asio_definitions}")
# Macros the full prelude turns on are fixed on; any other difference (one
# it turns off, or a different value) has no such simple cure.
set(_decided)
foreach(line IN LISTS _full)
  if(NOT line IN_LIST _bare)
    string(REGEX REPLACE "^#define ([A-Z0-9_]+) ?(.*)$" "\\1=\\2" definition "${line}")
    string(REGEX REPLACE "=$" "" definition "${definition}")
    list(APPEND _decided ${definition})
  endif()
endforeach()
list(APPEND _kavo_asio_definitions ${_decided})

_kavo_asio_macros(_bare "" "${_kavo_asio_definitions}")
_kavo_asio_macros(_full "${_kavo_asio_full_prelude}" "${_kavo_asio_definitions}")
if(NOT _bare STREQUAL _full)
  message(FATAL_ERROR "Asio's configuration still depends on the headers included before it.\n"
          "Without them: ${_bare}\nWith them: ${_full}")
endif()
message(STATUS "Asio configured once for every target: ${_kavo_asio_definitions}")
add_compile_definitions(${_kavo_asio_definitions})
