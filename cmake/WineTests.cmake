# The Windows test suite, run under Wine: the DLL's export and import tables, its ABI through
# LoadLibrary, and the library's own tests cross-compiled against the in-process test bus.
#
# Every Windows program runs in one Wine prefix inside the build tree. The fixture "wine" starts
# its server once for the whole ctest run and stops it at the end.

# GoogleTest from the sources that Debian's googletest package ships.
set(QUOR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(EXISTS ${QUOR_GTEST_SOURCE}/CMakeLists.txt)
  set(QUOR_GTEST_SOURCE_FOUND TRUE)
endif()
quor_oracle("${QUOR_GTEST_SOURCE_FOUND}" googletest)
find_program(QUOR_WINE_PROGRAM wine)
quor_oracle("${QUOR_WINE_PROGRAM}" wine)
# The installer's test builds a client the MSVC way; the installer itself needs wixl.
find_program(QUOR_CLANG clang)
find_program(QUOR_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14)
quor_oracle("${QUOR_CLANG}" clang)
quor_oracle("${QUOR_LLD_LINK}" lld)
quor_oracle("${QUOR_WIXL}" wixl)
quor_oracle("${QUOR_MSIBUILD}" msitools)
quor_oracles_found()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  target_compile_options(${target} PRIVATE -Wno-error)
endforeach()

set(QUOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the Windows tests")
set(QUOR_WINE sh ${CMAKE_SOURCE_DIR}/scripts/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOR_WINE} run ${QUOR_WINEPREFIX})

# A test run by Wine in the run's prefix.
function(quor_wine_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
endfunction()

set(QUOR_WIN_TEST_LIBS quorcryptapi quorcardapi quortestbus kvtcardmodel quorplatform quorcrypto
    ZLIB::ZLIB GTest::gtest)

# A Windows test program from `sources`; with gtest_main unless it brings its own main.
function(quor_wine_program name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE QUOR_VECTOR_DIR="${CMAKE_SOURCE_DIR}/tests/vectors"
                             QUOR_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             QUOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# The export and import tables of the DLL, and no build machine's directory in it.
add_test(NAME dll_exports
         COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:quorcryptapiv21>
                 ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(dll_exports PROPERTIES ENVIRONMENT "OBJDUMP=${QUOR_MINGW_OBJDUMP}")

# The installer's tests (tests/win32/installer_test.sh, signing_test.sh) for this build's package.
function(quor_installer_test)
  find_program(QUOR_MINGW_I686_CC i686-w64-mingw32-gcc)
  add_test(NAME installer
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/installer_test.sh ${CMAKE_SOURCE_DIR}
                   ${QUOR_HOST_BUILD_DIR} ${QUOR_INSTALLER} ${CMAKE_C_COMPILER} ${QUOR_CLANG}
                   ${QUOR_LLD_LINK} ${QUOR_LLVM_DLLTOOL} ${QUOR_MSI_ARCH} ${QUOR_WIXL}
                   ${QUOR_MSIBUILD} ${QUOR_MINGW_I686_CC})
  set_tests_properties(installer PROPERTIES TIMEOUT 600)
  # Signing with a throwaway certificate, staged and packed as the build packs.
  set(win32_build)
  if(QUOR_MSI_ARCH STREQUAL "x64")
    set(win32_build ${QUOR_WIN32_BUILD_DIR})
  endif()
  add_test(NAME signing
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/signing_test.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR} ${QUOR_MSI_ARCH} ${QUOR_FILE_VERSION}
                   ${QUOR_INSTALLER_QUERIES} ${QUOR_WIXL} ${QUOR_MSIBUILD} ${win32_build})
  set_tests_properties(signing PROPERTIES TIMEOUT 600)
endfunction()

# The named objects' names with the test hook: QUOR_IPC_SUFFIX, when set, appended to them, so
# tests in one prefix keep their objects apart. Linked as objects, its definitions come before
# those of the platform library, whose own (hookless) file is then never taken. Only test
# programs and the test variant of the DLL get it; the shipped DLL and tools read no environment.
add_library(quor_ipc_suffix_hook OBJECT ${CMAKE_SOURCE_DIR}/platform/win32/ipc.cpp)
target_compile_definitions(quor_ipc_suffix_hook PRIVATE QUOR_IPC_SUFFIX_HOOK)

# The test variant of the DLL: the same sources and exports, plus the simulator's card behind the
# device hook when QUOR_TESTBUS_CARD names a card image, and the names' test hook. It lives in testbus/ with the programs
# that load it from their own directory, so it never stands in for the real DLL by accident.
set(QUOR_TESTBUS_DIR ${CMAKE_BINARY_DIR}/testbus)
add_library(quorcryptapiv21_testbus SHARED ${QUOR_API_SOURCES}
            ${CMAKE_SOURCE_DIR}/tests/win32/testbus_dll.cpp $<TARGET_OBJECTS:quor_ipc_suffix_hook>)
target_link_libraries(quorcryptapiv21_testbus PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quorcardapi>"
                      quortestbus kvtcardmodel quorcrypto quorplatform ZLIB::ZLIB)
quor_windows_dll(quorcryptapiv21_testbus)
set_target_properties(quorcryptapiv21_testbus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUOR_TESTBUS_DIR}
                      ARCHIVE_OUTPUT_DIRECTORY ${QUOR_TESTBUS_DIR})
set(QUOR_TESTBUS_CARD QUOR_TESTBUS_CARD=${CMAKE_SOURCE_DIR}/tests/vectors/sealed/card.bin)

# Not a test: the Windows figures of scripts/bench-ratios (a short seal through the test variant
# of the DLL, compress, this width's RSA public transform), run under Wine with QUOR_TESTBUS_CARD.
quor_wine_program(message_win_bench OWN_MAIN
                  SOURCES ${CMAKE_SOURCE_DIR}/bench/win32/message_win_bench.cpp
                  ${CMAKE_SOURCE_DIR}/tests/win32/dll_calls.cpp
                  LIBS quorcrypto ZLIB::ZLIB GTest::gtest)
set_target_properties(message_win_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUOR_TESTBUS_DIR})
add_dependencies(message_win_bench quorcryptapiv21_testbus)

# The x86-64 build runs the tests that differ between the widths only: the DLL's tables, its
# installer, and the driver tests in a 64-bit prefix, where the 32-bit build's programs run
# beside it under WoW64.
# The rest of the suite is the 32-bit build's. (The test variant of the DLL and the benchmark
# above are built at both widths.)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  if(TARGET installer AND QUOR_HOST_BUILD_DIR)
    quor_installer_test()
  endif()
  include(cmake/DriverTests.cmake)
  # The vector paths give back the registers this convention has a function preserve; run in
  # the driver tests' 64-bit prefix, the one this build has, while it is up.
  quor_wine_program(xmm_kept_test SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/xmm_kept_test.cpp
                    LIBS quorcryptapi quorcrypto GTest::gtest)
  if(TEST kvtdev_setup)
    add_test(NAME xmm_kept_test
             COMMAND env WINEARCH=win64 ${QUOR_WINE} run ${CMAKE_BINARY_DIR}/wineprefix-kvtdev
                     $<TARGET_FILE:xmm_kept_test>)
    set_tests_properties(xmm_kept_test PROPERTIES FIXTURES_REQUIRED kvtdev RESOURCE_LOCK kvtdev
                         TIMEOUT 600)
  endif()
  return()
endif()

add_test(NAME wine_start COMMAND ${QUOR_WINE} start ${QUOR_WINEPREFIX})
add_test(NAME wine_stop COMMAND ${QUOR_WINE} stop ${QUOR_WINEPREFIX})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

# The DLL as an application sees it: loaded by LoadLibrary, called through stdcall pointers.
quor_wine_program(dll_abi_test SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/dll_abi_test.cpp
                  ${CMAKE_SOURCE_DIR}/tests/win32/dll_calls.cpp LIBS GTest::gtest)
add_dependencies(dll_abi_test quorcryptapiv21)
quor_wine_test(dll_abi_test dll_abi_test)

# The library's own tests that need neither POSIX processes nor the reference libraries, built
# for Windows: the test bus, card memory transfers, opens and closes with the key cache in real
# Windows named objects, whole messages against the sealed fixtures (the texts the Linux
# build seals as well), messages in pieces against the streamed fixtures, the Montgomery engine
# on this target's 32-bit words, the vector paths (compiled with function target attributes
# in a DLL that assumes no vector unit) against the plain ones, the kept deflate memory over
# the zlib the DLL is linked with, and the opening's zlib decoder against that zlib on 32 bits.
foreach(name testbus_test transfer_test open_test message_test stream_test montgomery_test
             vector_paths_test deflate_cache_test zlib_decode_test)
  quor_wine_program(${name} SOURCES ${CMAKE_SOURCE_DIR}/tests/${name}.cpp
                    $<TARGET_OBJECTS:quor_ipc_suffix_hook> LIBS ${QUOR_WIN_TEST_LIBS})
  quor_wine_test(${name} ${name})
endforeach()

# The key cache and the card lock in Windows named objects, between Windows processes.
quor_wine_program(keycache_win_test SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/keycache_win_test.cpp
                  $<TARGET_OBJECTS:quor_ipc_suffix_hook>
                  LIBS ${QUOR_WIN_TEST_LIBS} OWN_MAIN)
quor_wine_test(keycache_win_test keycache_win_test)

# The whole road and bad input through the DLL's boundary, on the fixtures' card.
quor_wine_program(dll_road_test SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/dll_road_test.cpp
                  ${CMAKE_SOURCE_DIR}/tests/win32/dll_calls.cpp LIBS GTest::gtest)
set_target_properties(dll_road_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUOR_TESTBUS_DIR})
add_dependencies(dll_road_test quorcryptapiv21_testbus)
quor_wine_test(dll_road_test dll_road_test)
set_property(TEST dll_road_test APPEND PROPERTY ENVIRONMENT ${QUOR_TESTBUS_CARD}
             QUOR_IPC_SUFFIX=.dll-road-test)

# quorcrypt.exe beside the test variant of the DLL, and its agreement with the Linux tool on one
# card image; the Linux tool and simulator come from the host build named by QUOR_HOST_BUILD_DIR.
if(TARGET quorcrypt)
  add_custom_command(TARGET quorcrypt POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorcrypt> ${QUOR_TESTBUS_DIR}/)
  add_dependencies(quorcrypt quorcryptapiv21_testbus)
  add_test(NAME cache_tool_win
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/cache_tool_test.sh ${CMAKE_SOURCE_DIR}
                   ${QUOR_TESTBUS_DIR} ${QUOR_WINEPREFIX})
  set_tests_properties(cache_tool_win PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
  set(QUOR_HOST_BUILD_DIR "" CACHE PATH "Linux build with quorcrypt and kvtcard, for comparison")
  if(QUOR_HOST_BUILD_DIR)
    add_test(NAME tool_agreement
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/tool_agreement_test.sh ${CMAKE_SOURCE_DIR}
                     ${QUOR_HOST_BUILD_DIR} ${QUOR_TESTBUS_DIR} ${QUOR_WINEPREFIX})
    set_tests_properties(tool_agreement PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
    if(TARGET kvtcard)
      add_test(NAME kvtcard_win
               COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/kvtcard_win_test.sh ${CMAKE_SOURCE_DIR}
                       ${QUOR_HOST_BUILD_DIR} ${CMAKE_BINARY_DIR} ${QUOR_WINEPREFIX})
      set_tests_properties(kvtcard_win PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)
    endif()
  endif()
endif()

# The zip that the target "package" makes, as a user receives it.
find_program(QUOR_MINGW_NM ${QUOR_MINGW_TRIPLET}-nm REQUIRED)
add_test(NAME dll_package
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/package_test.sh ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR} ${QUOR_WINEPREFIX} ${CMAKE_C_COMPILER} ${QUOR_MINGW_NM})
set_tests_properties(dll_package PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600)

# The installer in a Wine prefix of its own, from the .msi alone, with the Linux tools of the host
# build on the other side (the x86-64 build runs it above, in a 64-bit prefix).
if(TARGET installer AND QUOR_HOST_BUILD_DIR)
  quor_installer_test()
endif()

include(cmake/DriverTests.cmake)
