# Every tests/*_test.cpp is one test program, every bench/*_bench.cpp one benchmark program.
# The reference libraries (libgcrypt, nettle, OpenSSL, Botan) are oracles for tests and benchmarks
# only, and so is every other program the tests run. With QUOR_TESTS=AUTO a missing one turns the
# tests off with a line that names the Debian packages they need; with ON it stops the configure.
# The Windows cross build has a suite of its own, run under Wine.

set(QUOR_MISSING_ORACLES)
# quor_oracle(FOUND PACKAGE): PACKAGE is the Debian package that brings the oracle.
function(quor_oracle found package)
  if(NOT found)
    set(QUOR_MISSING_ORACLES ${QUOR_MISSING_ORACLES} ${package} PARENT_SCOPE)
  endif()
endfunction()
# Called once every oracle is looked for: returns from this file when tests stay off.
macro(quor_oracles_found)
  if(QUOR_MISSING_ORACLES)
    list(JOIN QUOR_MISSING_ORACLES " " missing)
    if(QUOR_TESTS STREQUAL "ON")
      message(FATAL_ERROR "QUOR_TESTS=ON, but the tests need the packages: ${missing} "
                          "(scripts/deps test installs them)")
    endif()
    message(NOTICE "Tests and benchmarks: off, they need the packages ${missing} "
                   "(scripts/deps test installs them; -DQUOR_TESTS=ON requires them)")
    return()
  endif()
endmacro()

if(WIN32)
  include(cmake/WineTests.cmake)
  return()
endif()

find_package(GTest QUIET)
quor_oracle("${GTest_FOUND}" libgtest-dev)
find_package(OpenSSL QUIET)
quor_oracle("${OPENSSL_FOUND}" libssl-dev)
find_library(GCRYPT_LIBRARY gcrypt)
quor_oracle("${GCRYPT_LIBRARY}" libgcrypt20-dev)
find_package(benchmark QUIET)
quor_oracle("${benchmark_FOUND}" libbenchmark-dev)
find_package(PkgConfig QUIET)
quor_oracle("${PKG_CONFIG_FOUND}" pkg-config)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(NETTLE QUIET IMPORTED_TARGET nettle hogweed)
  pkg_check_modules(BOTAN QUIET IMPORTED_TARGET botan-2)
  pkg_check_modules(LIBDEFLATE QUIET IMPORTED_TARGET libdeflate)
  pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
endif()
quor_oracle("${NETTLE_FOUND}" nettle-dev)
quor_oracle("${BOTAN_FOUND}" libbotan-2-dev)
# The constant-time check runs under valgrind, which cannot run sanitized programs.
if(NOT QUOR_SANITIZE)
  find_program(QUOR_VALGRIND valgrind)
  find_path(QUOR_VALGRIND_INCLUDE valgrind/memcheck.h)
  quor_oracle("${QUOR_VALGRIND}" valgrind)
  quor_oracle("${QUOR_VALGRIND_INCLUDE}" valgrind)
endif()
# The install test reads the man pages with man.
find_program(QUOR_MAN man)
quor_oracle("${QUOR_MAN}" man-db)
# The Python module's test runs under Debian's python3 (cmake/Install.cmake looks for it);
# the completion test under bash with bash-completion's loader.
find_program(QUOR_PYTHON3 python3 HINTS /usr/bin)
quor_oracle("${QUOR_PYTHON3}" python3)
find_file(QUOR_BASH_COMPLETION bash_completion PATHS /usr/share/bash-completion NO_DEFAULT_PATH)
quor_oracle("${QUOR_BASH_COMPLETION}" bash-completion)
list(REMOVE_DUPLICATES QUOR_MISSING_ORACLES)
quor_oracles_found()

add_library(quororacles INTERFACE)
target_link_libraries(quororacles INTERFACE ${GCRYPT_LIBRARY} PkgConfig::NETTLE OpenSSL::Crypto)

set(QUOR_TEST_LIBS quortooltext quorcryptapi quorcardapi quortestbus kvtservice kvtcardmodel quorplatform quorcrypto
    ZLIB::ZLIB quororacles GTest::gtest GTest::gtest_main Threads::Threads)
foreach(lib ${QUOR_TEST_LIBS})
  if(lib MATCHES "^quor|^kvt" AND NOT TARGET ${lib})
    list(REMOVE_ITEM QUOR_TEST_LIBS ${lib})
  endif()
endforeach()

file(GLOB QUOR_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(src ${QUOR_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${QUOR_TEST_LIBS})
  target_compile_definitions(${name} PRIVATE QUOR_VECTOR_DIR="${CMAKE_SOURCE_DIR}/tests/vectors"
                             QUOR_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             QUOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  # Programs that start threads carry the label "threads": those whose sources include <thread>
  # or <future> or call pthread_create, and the *_threads_test programs, whose every test runs
  # threads. The test command runs them under ThreadSanitizer too.
  file(STRINGS ${src} starts_threads REGEX "^#include <(thread|future)>|pthread_create")
  if(starts_threads OR name MATCHES "_threads_test$")
    set_tests_properties(${name} PROPERTIES LABELS threads)
  endif()
endforeach()

# The tool test also reaches the tool's file handling directly, for what a run of the tool cannot
# show at a bearable cost (the limit of a whole read, 2 GiB).
if(TARGET tool_test AND NOT WIN32)
  target_sources(tool_test PRIVATE
                 ${CMAKE_SOURCE_DIR}/tools/input_file.cpp ${CMAKE_SOURCE_DIR}/tools/output_file.cpp
                 ${CMAKE_SOURCE_DIR}/tools/progress.cpp ${CMAKE_SOURCE_DIR}/tools/posix/input_file.cpp
                 ${CMAKE_SOURCE_DIR}/tools/posix/output_file.cpp
                 ${CMAKE_SOURCE_DIR}/tools/posix/stop_signals.cpp
                 ${CMAKE_SOURCE_DIR}/tools/posix/progress.cpp)
endif()

# The wipe test looks at every wipe the library makes, every block it gives back with free
# (zlib's) and every large-page hint it gives the system: its calls of SecureWipe(void*, size_t),
# free and madvise go to the test's wrappers, which hand them on to the real functions.
if(TARGET wipe_test)
  target_link_options(wipe_test PRIVATE "LINKER:--wrap=_Z10SecureWipePvm" "LINKER:--wrap=free"
                      "LINKER:--wrap=madvise")
endif()

# libdeflate and libsodium are peers of benchmarks only, not oracles: without libdeflate the zlib
# decoder's benchmark is not built, without libsodium the message benchmarks leave libsodium's
# figures out (scripts/deps test installs both).
file(GLOB QUOR_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${QUOR_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(name STREQUAL "zlib_decode_bench" AND NOT LIBDEFLATE_FOUND)
    continue()
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${QUOR_TEST_LIBS} benchmark::benchmark)
  # Botan is the peer of the IDEA benchmarks only, libdeflate of the zlib decoder's and
  # libsodium of the message benchmarks'.
  if(name STREQUAL "idea_bench")
    target_link_libraries(${name} PRIVATE PkgConfig::BOTAN)
  elseif(name STREQUAL "zlib_decode_bench")
    target_link_libraries(${name} PRIVATE PkgConfig::LIBDEFLATE)
  elseif(name STREQUAL "message_bench" AND SODIUM_FOUND)
    target_link_libraries(${name} PRIVATE PkgConfig::SODIUM)
    target_compile_definitions(${name} PRIVATE QUOR_BENCH_SODIUM=1)
  endif()
  target_compile_definitions(${name} PRIVATE QUOR_VECTOR_DIR="${CMAKE_SOURCE_DIR}/tests/vectors"
                             QUOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
endforeach()

if(TARGET quorcryptapiv21 AND NOT WIN32)
  # The sanitizers record full source paths of their own, so only a normal build is checked for
  # the build machine's directories.
  set(QUOR_FOREIGN_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  if(QUOR_SANITIZE)
    set(QUOR_FOREIGN_DIRS)
  endif()
  add_test(NAME shared_library_exports
           COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:quorcryptapiv21>
                   ${QUOR_FOREIGN_DIRS})
endif()
if(NOT WIN32)
  add_test(NAME linked_bound_at_load
           COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-linking $<TARGET_FILE:quorcryptapiv21>
                   $<TARGET_FILE:quorcrypt> $<TARGET_FILE:kvtcard> $<TARGET_FILE:kvtdevd>)
endif()

# Constant-time check of the private RSA transform under valgrind's memcheck, against a copy
# of the toolkit built so that it can tell memcheck which derived values it treats as public.
# Sanitizer builds cannot run under valgrind.
if(NOT QUOR_SANITIZE)
  file(GLOB QUOR_CRYPTO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/crypto/*.cpp)
  add_library(quorcrypto_ct STATIC EXCLUDE_FROM_ALL ${QUOR_CRYPTO_SOURCES})
  target_compile_definitions(quorcrypto_ct PRIVATE QUOR_CT_VALGRIND)
  add_executable(rsa_consttime_check ${CMAKE_SOURCE_DIR}/tests/rsa_consttime_check.cpp)
  target_link_libraries(rsa_consttime_check PRIVATE quorcrypto_ct)
  # The check reaches the engine's forms through their headers: built as the toolkit copy is.
  target_compile_definitions(rsa_consttime_check PRIVATE QUOR_CT_VALGRIND
                             QUOR_VECTOR_DIR="${CMAKE_SOURCE_DIR}/tests/vectors")
  add_test(NAME rsa_consttime
           COMMAND ${QUOR_VALGRIND} --tool=memcheck --quiet $<TARGET_FILE:rsa_consttime_check>)
  set_tests_properties(rsa_consttime PROPERTIES TIMEOUT 600)
endif()

# The driver service's systemd units, where systemd is installed.
if(TARGET kvtdevd)
  add_test(NAME systemd_units COMMAND sh ${CMAKE_SOURCE_DIR}/tests/systemd_units_test.sh
                                      ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(systemd_units PROPERTIES SKIP_RETURN_CODE 77)
endif()

add_test(NAME readme_example COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-readme-example
                                     ${CMAKE_SOURCE_DIR})

# The Python module over the shared library, with a card of the simulator and the tool beside
# it. A sanitized library loads only into a program built with its sanitizer, so not into
# python3.
if(TARGET quorcryptapiv21 AND TARGET kvtcard AND TARGET quorcrypt AND NOT QUOR_SANITIZE
   AND NOT QUOR_TSAN)
  # The tool on a terminal, through a pseudo-terminal, with the same served cards.
  foreach(test python_module tool_terminal tool_advice)
    add_test(NAME ${test} COMMAND ${QUOR_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/${test}_test.py)
    set_tests_properties(${test} PROPERTIES TIMEOUT 600 ENVIRONMENT
      "QUOR_BINARY_DIR=${CMAKE_BINARY_DIR};QUOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/python;LD_LIBRARY_PATH=$<TARGET_FILE_DIR:quorcryptapiv21>")
  endforeach()
endif()

# The bash completion, installed with the tools and loaded by bash-completion.
if(TARGET quorcrypt AND NOT WIN32)
  add_test(NAME completion COMMAND sh ${CMAKE_SOURCE_DIR}/tests/completion_test.sh
                                   ${CMAKE_BINARY_DIR})
endif()

# Installs into a temporary prefix and builds the README's example against it. A sanitizer build
# installs libraries that only sanitized programs can load, so only a normal build is checked.
if(TARGET quorcryptapiv21 AND TARGET kvtcard AND TARGET quorcrypt AND NOT WIN32 AND NOT QUOR_SANITIZE)
  add_test(NAME install COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR}
                                ${CMAKE_SOURCE_DIR})
  set_tests_properties(install PROPERTIES TIMEOUT 600)
endif()
