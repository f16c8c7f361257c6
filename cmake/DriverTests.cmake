# The port-access driver under Wine: kvtdev.sys installed as the service KvtDev on the emulated
# backend, in a Wine prefix of its own (the DLL tests of the main prefix run without a card
# driver). The steps run one at a time, between a setup that issues the cards with the Linux
# simulator and installs the driver, and a cleanup that removes it and stops the prefix.

# The cards are issued, and the Linux side of the comparison sealed, by the Linux build named by
# QUOR_HOST_BUILD_DIR (the test command passes its own).
set(QUOR_HOST_BUILD_DIR "" CACHE PATH "Linux build with quorcrypt and kvtcard, for comparison")

# In the x86-64 build: the x86-64 driver in a 64-bit prefix, and the 32-bit build named by
# QUOR_WIN32_BUILD_DIR for its driver and its programs under WoW64.

# A trace of control requests replayed against the installed driver (kvtdev-run trace).
quor_wine_program(kvtdev_trace OWN_MAIN SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/kvtdev_trace.cpp)

# With the driver's request checks, which it also calls directly.
quor_wine_program(kvtdev_test SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/kvtdev_test.cpp
                  ${CMAKE_SOURCE_DIR}/driver/requests.cpp LIBS GTest::gtest)
if(TARGET quorcrypt)
  # The card layer is linked in for its key-cache calls only; the DLL does the card work.
  quor_wine_program(driver_dll_test SOURCES ${CMAKE_SOURCE_DIR}/tests/win32/driver_dll_test.cpp
                    ${CMAKE_SOURCE_DIR}/tests/win32/dll_calls.cpp
                    LIBS quorcardapi quorplatform quorcrypto GTest::gtest)
  add_dependencies(driver_dll_test quorcryptapiv21 quorcrypt)
endif()

set(KVTDEV_RUN sh ${CMAKE_SOURCE_DIR}/tests/win32/kvtdev-run)
set(KVTDEV_ENVIRONMENT
    "KVTDEV_PREFIX=${CMAKE_BINARY_DIR}/wineprefix-kvtdev"
    "KVTDEV_WORK=${CMAKE_BINARY_DIR}/kvtdev-work"
    "KVTDEV_DRIVER=$<TARGET_FILE:kvtdev>"
    "KVTDEV_WIN_BIN=${CMAKE_BINARY_DIR}"
    "KVTDEV_HOST_BIN=${QUOR_HOST_BUILD_DIR}")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND KVTDEV_ENVIRONMENT KVTDEV_ARCH=win64 "KVTDEV_WIN32_BIN=${QUOR_WIN32_BUILD_DIR}")
endif()

# A step of the driver tests; `setup` and `cleanup` bracket the others.
function(kvtdev_step step)
  add_test(NAME kvtdev_${step} COMMAND ${KVTDEV_RUN} ${step})
  set_tests_properties(kvtdev_${step} PROPERTIES ENVIRONMENT "${KVTDEV_ENVIRONMENT}"
                       RESOURCE_LOCK kvtdev TIMEOUT 600)
  if(step STREQUAL "setup")
    set_tests_properties(kvtdev_${step} PROPERTIES FIXTURES_SETUP kvtdev)
  elseif(step STREQUAL "cleanup")
    set_tests_properties(kvtdev_${step} PROPERTIES FIXTURES_CLEANUP kvtdev)
  else()
    set_tests_properties(kvtdev_${step} PROPERTIES FIXTURES_REQUIRED kvtdev)
  endif()
endfunction()

# The driver file itself: a native-subsystem image that imports ntoskrnl.exe alone.
add_test(NAME kvtdev_image
         COMMAND sh ${CMAKE_SOURCE_DIR}/driver/check-image $<TARGET_FILE:kvtdev>
                 ${CMAKE_SIZEOF_VOID_P})
set_tests_properties(kvtdev_image PROPERTIES ENVIRONMENT "OBJDUMP=${QUOR_MINGW_OBJDUMP}")

if(QUOR_HOST_BUILD_DIR AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT QUOR_WIN32_BUILD_DIR)
  message(STATUS "Driver tests under Wine: off, QUOR_WIN32_BUILD_DIR names no 32-bit Windows build")
elseif(QUOR_HOST_BUILD_DIR AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  kvtdev_step(setup)
  kvtdev_step(device)
  kvtdev_step(dll)
  kvtdev_step(wow64)
  kvtdev_step(widths)
  kvtdev_step(linux)
  kvtdev_step(trace)
  kvtdev_step(cleanup)
elseif(QUOR_HOST_BUILD_DIR)
  kvtdev_step(setup)
  kvtdev_step(device)
  if(TARGET quorcrypt)
    kvtdev_step(dll)
    kvtdev_step(linux)
  endif()
  kvtdev_step(scripts)
  kvtdev_step(cleanup)
else()
  message(STATUS "Driver tests under Wine: off, QUOR_HOST_BUILD_DIR names no Linux build")
endif()

# Not a test: the request rate and the opens through the driver, run by hand with KvtDev
# installed (see the README).
quor_wine_program(kvtdev_bench OWN_MAIN SOURCES ${CMAKE_SOURCE_DIR}/bench/win32/kvtdev_bench.cpp
                  ${CMAKE_SOURCE_DIR}/tests/win32/dll_calls.cpp
                  LIBS quorcardapi quorplatform quorcrypto GTest::gtest)
add_dependencies(kvtdev_bench quorcryptapiv21)
