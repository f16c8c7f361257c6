# Libraries are collected by directory so that new sources need no edit here.

# A library of the sources in the given globs; an interface library while a directory is empty.
function(quor_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
  if(sources)
    add_library(${name} STATIC ${sources})
    set_property(TARGET ${name} PROPERTY QUOR_KIND PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set_property(TARGET ${name} PROPERTY QUOR_KIND INTERFACE)
  endif()
endfunction()
function(quor_link name)
  get_property(kind TARGET ${name} PROPERTY QUOR_KIND)
  target_link_libraries(${name} ${kind} ${ARGN})
endfunction()

find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# Cryptographic toolkit: depends on nothing else in the tree.
quor_library(quorcrypto ${CMAKE_SOURCE_DIR}/crypto/*.cpp)

# Operating-system layer: the seam, the backend hook and one system's implementation.
if(WIN32)
  quor_library(quorplatform ${CMAKE_SOURCE_DIR}/platform/*.cpp ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
  quor_link(quorplatform quorcrypto Threads::Threads)
else()
  quor_library(quorplatform ${CMAKE_SOURCE_DIR}/platform/*.cpp ${CMAKE_SOURCE_DIR}/platform/posix/*.cpp)
  quor_link(quorplatform quorcrypto Threads::Threads rt)
endif()

# Card model of the simulator (firmware and driver), shared by the daemon and the test bus.
quor_library(kvtcardmodel ${CMAKE_SOURCE_DIR}/sim/model/*.cpp)
quor_link(kvtcardmodel quorcrypto quorplatform)

# In-process test bus of the simulator: the card model behind the platform's device backend hook,
# with fault injection, for tests, benchmarks and the fuzz target.
quor_library(quortestbus ${CMAKE_SOURCE_DIR}/sim/testbus/*.cpp)
quor_link(quortestbus kvtcardmodel quorplatform)

# Card layer.
quor_library(quorcardapi ${CMAKE_SOURCE_DIR}/cardapi/*.cpp)
quor_link(quorcardapi quorcrypto quorplatform)

# Message layer and exports: a static library for the project's own tools and tests, and the
# shared library that applications load, exporting the eight functions only.
file(GLOB QUOR_API_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/quorcryptapiv21/*.cpp)
if(QUOR_API_SOURCES)
  add_library(quorcryptapi STATIC ${QUOR_API_SOURCES})
  target_link_libraries(quorcryptapi PUBLIC quorcardapi ZLIB::ZLIB)

  add_library(quorcryptapiv21 SHARED ${QUOR_API_SOURCES})
  # The opens and closes live in the card layer, which nothing in the message layer references:
  # take the whole card layer in, so its exports are not dropped by the linker.
  target_link_libraries(quorcryptapiv21 PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quorcardapi>"
                        quorcrypto quorplatform ZLIB::ZLIB)
  if(WIN32)
    set_target_properties(quorcryptapiv21 PROPERTIES OUTPUT_NAME N_QUORCRYPTAPIV21 PREFIX "" SUFFIX ".DLL")
    target_sources(quorcryptapiv21 PRIVATE ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def)
  else()
    # The version script makes every symbol local but the eight exports, including those of
    # the static libraries linked in.
    target_link_options(quorcryptapiv21 PRIVATE
      "-Wl,--version-script=${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.map")
    # clang links the sanitizer runtimes into programs only, so a sanitized shared library
    # leaves their symbols to the program that loads it.
    if(NOT ((QUOR_SANITIZE OR QUOR_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      target_link_options(quorcryptapiv21 PRIVATE "-Wl,--no-undefined")
    endif()
    set_property(TARGET quorcryptapiv21 APPEND PROPERTY LINK_DEPENDS
                 ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.map)
  endif()
endif()

# Programs.
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/kvtcard.cpp AND NOT WIN32)
  file(GLOB KVTCARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
  add_executable(kvtcard ${KVTCARD_SOURCES})
  target_link_libraries(kvtcard PRIVATE kvtcardmodel quorcrypto quorplatform)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/quorcrypt.cpp AND TARGET quorcryptapi AND NOT WIN32)
  # The tool uses the card layer's internal interface (streaming, personalization) beside the
  # application interface, so it links the static libraries: one card layer, one handle table.
  file(GLOB QUORCRYPT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)
  add_executable(quorcrypt ${QUORCRYPT_SOURCES})
  target_link_libraries(quorcrypt PRIVATE quorcryptapi)
endif()

if(QUOR_TESTS)
  enable_testing()
  include(cmake/Tests.cmake)
endif()
if(QUOR_FUZZ)
  include(cmake/Fuzz.cmake)
endif()
