# Installing: the public header, the versioned shared library, the tools and their man pages,
# and a pkg-config file and a CMake package that both find the library relative to where they
# are installed, so an installed tree may be moved. CPack packs the same files as a .deb.
# The Windows build installs and packs its own zip (cmake/Package.cmake).
if(WIN32)
  return()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUOR_PACKAGE quorcryptapiv21)
set(QUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QUOR_PACKAGE})

if(TARGET quorcryptapiv21)
  if(NOT WIN32)
    set_target_properties(quorcryptapiv21 PROPERTIES VERSION ${PROJECT_VERSION}
                          SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  target_include_directories(quorcryptapiv21 INTERFACE
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS quorcryptapiv21 EXPORT ${QUOR_PACKAGE}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorcryptapiv21)
  install(EXPORT ${QUOR_PACKAGE}Targets NAMESPACE ${QUOR_PACKAGE}:: DESTINATION ${QUOR_CMAKE_DIR})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quorcryptapiv21Config.cmake.in
                                ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}Config.cmake
                                INSTALL_DESTINATION ${QUOR_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}Config.cmake
          ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}ConfigVersion.cmake DESTINATION ${QUOR_CMAKE_DIR})

  # The .pc file names its prefix relative to its own directory.
  file(RELATIVE_PATH QUOR_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" QUOR_PC_TO_PREFIX "${QUOR_PC_TO_PREFIX}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/quorcryptapiv21.pc.in
                 ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

foreach(tool quorcrypt kvtcard)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Man pages, each made by scdoc from its one source in docs/man.
find_program(QUOR_SCDOC scdoc)
if(QUOR_SCDOC AND NOT WIN32)
  set(QUOR_MAN_PAGES)
  foreach(page quorcrypt.1 kvtcard.1)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND sh -c "'${QUOR_SCDOC}' < '${CMAKE_SOURCE_DIR}/docs/man/${page}.scd' > '${CMAKE_BINARY_DIR}/man/${page}'"
                       DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd VERBATIM)
    list(APPEND QUOR_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${QUOR_MAN_PAGES})
  install(FILES ${QUOR_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT WIN32)
  message(STATUS "scdoc not found: the man pages are not made (scripts/deps test installs it)")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/formats.md)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/formats.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Windows build packs its zip in cmake/Package.cmake.
if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quorcrypt)
  set(CPACK_PACKAGE_VENDOR "quorcrypt")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "encryption card library libquorcryptapiv21, the quorcrypt tool and the kvtcard simulator")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quorcrypt maintainers <maintainers@quorcrypt.invalid>")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  include(CPack)
endif()
