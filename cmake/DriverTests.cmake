# The port-access driver under Wine: kvtdev.sys installed as the service KvtDev on the emulated
# backend, in a Wine prefix of its own (the DLL tests of the main prefix run without a card
# driver). The steps run one at a time, between a setup that issues the cards with the Linux
# simulator and installs the driver, and a cleanup that removes it and stops the prefix.

# The cards are issued, and the Linux side of the comparison sealed, by the Linux build named by
# QUOR_HOST_BUILD_DIR (the test command passes its own).
set(QUOR_HOST_BUILD_DIR "" CACHE PATH "Linux build with quorcrypt and kvtcard, for comparison")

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
         COMMAND sh ${CMAKE_SOURCE_DIR}/driver/check-image $<TARGET_FILE:kvtdev>)
set_tests_properties(kvtdev_image PROPERTIES ENVIRONMENT "OBJDUMP=${QUOR_MINGW_OBJDUMP}")

if(QUOR_HOST_BUILD_DIR)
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
