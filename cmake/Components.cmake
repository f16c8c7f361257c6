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

# A DLL that exports the eight stdcall functions by the .def file. It exports the names
# undecorated (--kill-at). Its import library, which programs linking the target use, is made by
# llvm-dlltool from the same file: stdcall callers resolve the decorated names (QuorOpenCardV21@4),
# which the linker's own import library would have lost to --kill-at. Its members are in the short
# import format that Microsoft's tools write, so the same file serves as N_QUORCRYPTAPIV21.lib
# for an MSVC-style link under /SAFESEH (which refuses GNU dlltool's long-format members) as well
# as for mingw-w64.
# On x86-64 there is one calling convention and no decoration: the DLL's .def file is the 32-bit
# one without the decorations, made at configure time (QUOR_DLL_DEF names the one of this build).
if(WIN32)
  find_program(QUOR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
               REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(QUOR_DLL_DEF ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def)
    set(QUOR_DLLTOOL_MACHINE i386)
  else()
    set(QUOR_DLL_DEF ${CMAKE_BINARY_DIR}/quorcryptapiv21.def)
    set(QUOR_DLLTOOL_MACHINE i386:x86-64)
    file(READ ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def def)
    string(REGEX REPLACE "^(;[^\n]*\n)+" "; Exports of the x86-64 N_QUORCRYPTAPIV21.DLL: the eight functions at fixed ordinals,\n; under their plain names (x86-64 has one calling convention and no decoration).\n" def "${def}")
    string(REGEX REPLACE "([A-Za-z0-9_]+)@[0-9]+ @" "\\1 @" def "${def}")
    file(CONFIGURE OUTPUT ${QUOR_DLL_DEF} CONTENT "${def}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def)
  endif()
endif()
# Every PE file carries a version resource from the project's version, in four parts.
if(WIN32)
  enable_language(RC)
  set(QUOR_FILE_VERSION_PARTS)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND QUOR_FILE_VERSION_PARTS 0)
    else()
      list(APPEND QUOR_FILE_VERSION_PARTS ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN QUOR_FILE_VERSION_PARTS "." QUOR_FILE_VERSION)
  include(cmake/VersionResource.cmake)
endif()
function(quor_windows_dll target)
  target_sources(${target} PRIVATE ${QUOR_DLL_DEF})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME N_QUORCRYPTAPIV21 PREFIX "" SUFFIX ".DLL")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${QUOR_LLVM_DLLTOOL} -m ${QUOR_DLLTOOL_MACHINE} -k -d ${QUOR_DLL_DEF}
            -D N_QUORCRYPTAPIV21.DLL -l $<TARGET_LINKER_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
    COMMENT "Import library of ${target} from the .def file")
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

# Card model of the simulator (firmware and driver), shared by the driver service, the Windows
# driver's emulated backend and the test bus.
quor_library(kvtcardmodel ${CMAKE_SOURCE_DIR}/sim/model/*.cpp)
quor_link(kvtcardmodel quorcrypto quorplatform)

# The Linux port-access driver service: the socket, its wire and the card behind it. Windows has
# its kernel-mode driver instead.
if(NOT WIN32)
  file(GLOB KVTSERVICE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/service/*.cpp)
  list(FILTER KVTSERVICE_SOURCES EXCLUDE REGEX "/kvtdevd\\.cpp$")
  add_library(kvtservice STATIC ${KVTSERVICE_SOURCES})
  target_link_libraries(kvtservice PUBLIC kvtcardmodel quorplatform)
  # kvtdevd: the service with the hardware backend, for a machine with the card.
  add_executable(kvtdevd ${CMAKE_SOURCE_DIR}/service/kvtdevd.cpp)
  target_link_libraries(kvtdevd PRIVATE kvtservice)
  target_compile_definitions(kvtdevd PRIVATE QUOR_VERSION="${PROJECT_VERSION}")
endif()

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
    quor_windows_dll(quorcryptapiv21)
    quor_version_resource(quorcryptapiv21 N_QUORCRYPTAPIV21.DLL dll
                          "quorcrypt: the encryption card's message functions")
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
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/kvtcard.cpp)
  # The simulator's files of key material through sim/posix/ or sim/win32/. On Windows it issues
  # and shows card images; the card there is served by its kernel-mode driver, not by kvtcard.
  # `kvtcard serve` is the driver service of service/ with the simulator's card.
  file(GLOB KVTCARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
  if(WIN32)
    add_executable(kvtcard ${KVTCARD_SOURCES} ${CMAKE_SOURCE_DIR}/sim/win32/private_files.cpp)
    target_link_libraries(kvtcard PRIVATE kvtcardmodel quorcrypto quorplatform bcrypt)
    quor_version_resource(kvtcard kvtcard.exe program "kvtcard: issues and shows card images")
  else()
    add_executable(kvtcard ${KVTCARD_SOURCES} ${CMAKE_SOURCE_DIR}/sim/posix/private_files.cpp)
    target_link_libraries(kvtcard PRIVATE kvtservice kvtcardmodel quorcrypto quorplatform)
  endif()
  target_compile_definitions(kvtcard PRIVATE QUOR_VERSION="${PROJECT_VERSION}")
endif()
if(TARGET quorcryptapiv21)
  # The README's example as a whole C program, built against the public header and the library.
  add_executable(quorcrypt_example ${CMAKE_SOURCE_DIR}/quorcryptapiv21/example.c)
  target_link_libraries(quorcrypt_example PRIVATE quorcryptapiv21)
  # Linked by the C++ driver: a library built with a sanitizer needs that sanitizer's C++
  # runtime, which the C driver leaves out.
  set_target_properties(quorcrypt_example PROPERTIES LINKER_LANGUAGE CXX)
endif()
# The tool's text handling is a library of its own so that tests reach it; its operating-system
# layer is tools/posix/ or tools/win32/.
quor_library(quortooltext ${CMAKE_SOURCE_DIR}/tools/sealed_text.cpp
             ${CMAKE_SOURCE_DIR}/tools/terminal_text.cpp)
file(GLOB QUORCRYPT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)
list(FILTER QUORCRYPT_SOURCES EXCLUDE REGEX "/(sealed_text|terminal_text)\\.cpp$")
if(WIN32 AND TARGET quorcryptapiv21)
  # quorcrypt.exe uses the DLL, as applications do: the whole-message commands only, since the
  # DLL exports nothing of the card layer's internal interface. The cache commands reach the
  # DLL's key cache through its named objects, with a copy of the key cache's accesses of their
  # own.
  file(GLOB QUORCRYPT_SYSTEM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/win32/*.cpp)
  list(FILTER QUORCRYPT_SOURCES EXCLUDE REGEX "/(stream_cmd|personalize_cmd)\\.cpp$")
  add_executable(quorcrypt ${QUORCRYPT_SOURCES} ${QUORCRYPT_SYSTEM_SOURCES})
  target_compile_definitions(quorcrypt PRIVATE QUOR_VERSION="${PROJECT_VERSION}")
  target_link_libraries(quorcrypt PRIVATE quorcryptapiv21 quortooltext quorcardapi)
  quor_version_resource(quorcrypt quorcrypt.exe program "quorcrypt: seals and opens files")
elseif(EXISTS ${CMAKE_SOURCE_DIR}/tools/quorcrypt.cpp AND TARGET quorcryptapi)
  # The tool uses the card layer's internal interface (streaming, personalization) beside the
  # application interface, so it links the static libraries: one card layer, one handle table.
  file(GLOB QUORCRYPT_SYSTEM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/posix/*.cpp)
  add_executable(quorcrypt ${QUORCRYPT_SOURCES} ${QUORCRYPT_SYSTEM_SOURCES})
  target_compile_definitions(quorcrypt PRIVATE QUOR_VERSION="${PROJECT_VERSION}")
  target_link_libraries(quorcrypt PRIVATE quorcryptapi quortooltext)
endif()

if(WIN32 AND TARGET quorcryptapiv21)
  include(cmake/Package.cmake)
endif()

# The port-access driver kvtdev.sys, a 32-bit Windows kernel-mode driver.
if(WIN32)
  add_subdirectory(${CMAKE_SOURCE_DIR}/driver ${CMAKE_BINARY_DIR}/driver)
endif()

if(QUOR_TESTS)
  enable_testing()
  include(cmake/Tests.cmake)
endif()
if(QUOR_FUZZ)
  include(cmake/Fuzz.cmake)
endif()
