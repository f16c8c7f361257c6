# Installing: the public header, the versioned shared library, the tools and their man pages,
# and a pkg-config file and a CMake package that both find the library relative to where they
# are installed, so an installed tree may be moved. The Windows build installs and packs its own
# (cmake/Package.cmake).
#
# Every file belongs to one of three components, which are the Linux packages (debian/rules
# installs each into its own):
#   runtime      the shared library                        libquorcryptapiv21-2
#   development  header, .so link, pkg-config, CMake        libquorcryptapiv21-dev
#   tools        quorcrypt, kvtcard, man pages, their docs, quorcrypt-tools
#                shell completion, and whatever else runs beside
#                them on a machine with a card
#   python       the Python module over the shared library    python3-quorcrypt
# A new installed file names its component and lands in that package with no edit in debian/.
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
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                  NAMELINK_COMPONENT development)
  install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorcryptapiv21 COMPONENT development)
  install(EXPORT ${QUOR_PACKAGE}Targets NAMESPACE ${QUOR_PACKAGE}:: DESTINATION ${QUOR_CMAKE_DIR}
          COMPONENT development)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quorcryptapiv21Config.cmake.in
                                ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}Config.cmake
                                INSTALL_DESTINATION ${QUOR_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}Config.cmake
          ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}ConfigVersion.cmake DESTINATION ${QUOR_CMAKE_DIR}
          COMPONENT development)

  # The .pc file names its prefix relative to its own directory.
  file(RELATIVE_PATH QUOR_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" QUOR_PC_TO_PREFIX "${QUOR_PC_TO_PREFIX}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/quorcryptapiv21.pc.in
                 ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${QUOR_PACKAGE}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

foreach(tool quorcrypt kvtcard)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The driver service for a real card, with its systemd units (the socket's group quorcrypt may
# use the card), the users and groups they name, and the udev rule that gives the service the
# card's register BAR. Paths below the prefix, which systemd and udev also search under
# /usr/local.
if(TARGET kvtdevd)
  install(TARGETS kvtdevd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
  set(QUOR_KVTDEVD_PATH ${CMAKE_INSTALL_FULL_SBINDIR}/kvtdevd)
  configure_file(${CMAKE_SOURCE_DIR}/service/systemd/kvtdevd.service.in
                 ${CMAKE_BINARY_DIR}/systemd/kvtdevd.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/kvtdevd.service
          ${CMAKE_SOURCE_DIR}/service/systemd/kvtdevd.socket
          DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/service/systemd/kvtdevd.sysusers DESTINATION lib/sysusers.d
          RENAME kvtdevd.conf COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/service/udev/60-kvtdev.rules DESTINATION lib/udev/rules.d
          COMPONENT tools)
endif()

# Man pages, each made by scdoc from its one source in docs/man: every build makes them
# (scripts/deps build installs scdoc); -DQUOR_MAN=OFF builds without them.
option(QUOR_MAN "Make and install the man pages (needs scdoc)" ON)
if(QUOR_MAN AND NOT WIN32)
  find_program(QUOR_SCDOC scdoc)
  if(NOT QUOR_SCDOC)
    message(FATAL_ERROR "The man pages need scdoc (Debian package scdoc; scripts/deps build "
                        "installs it), or configure with -DQUOR_MAN=OFF to build without them")
  endif()
  set(QUOR_MAN_PAGES)
  set(QUOR_MAN_SOURCES quorcrypt.1 kvtcard.1)
  if(TARGET kvtdevd)
    list(APPEND QUOR_MAN_SOURCES kvtdevd.8)
  endif()
  # Made into build/man/manN/, a tree that MANPATH can name before they are installed.
  foreach(page ${QUOR_MAN_SOURCES})
    string(REGEX REPLACE ".*\\." "" section ${page})
    set(made ${CMAKE_BINARY_DIR}/man/man${section}/${page})
    add_custom_command(OUTPUT ${made}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man${section}
                       COMMAND sh -c "'${QUOR_SCDOC}' < '${CMAKE_SOURCE_DIR}/docs/man/${page}.scd' > '${made}'"
                       DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd VERBATIM)
    list(APPEND QUOR_MAN_PAGES ${made})
    install(FILES ${made} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${QUOR_MAN_PAGES})
endif()

# The Python module: pure Python over the shared library, so nothing is compiled. Debian's python3
# reads /usr/lib/python3/dist-packages, and for other prefixes PREFIX/lib/python3.X/dist-packages
# (/usr/local among them); elsewhere PYTHONPATH names the directory.
find_program(QUOR_PYTHON3 python3 HINTS /usr/bin)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR NOT QUOR_PYTHON3)
  set(QUOR_PYTHON_DEFAULT lib/python3/dist-packages)
else()
  execute_process(COMMAND ${QUOR_PYTHON3} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE QUOR_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QUOR_PYTHON_DEFAULT lib/python${QUOR_PYTHON_VERSION}/dist-packages)
endif()
set(QUOR_PYTHON_DIR ${QUOR_PYTHON_DEFAULT} CACHE STRING
    "Where the Python module quorcrypt is installed, below the prefix")
set(QUOR_PYTHON_DOCDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Where the Python module's page goes")
install(FILES ${CMAKE_SOURCE_DIR}/python/quorcrypt/__init__.py
        ${CMAKE_SOURCE_DIR}/python/quorcrypt/py.typed
        DESTINATION ${QUOR_PYTHON_DIR}/quorcrypt COMPONENT python)
install(FILES ${CMAKE_SOURCE_DIR}/docs/python.md DESTINATION ${QUOR_PYTHON_DOCDIR}
        COMPONENT python)

# Shell completion of quorcrypt, where bash-completion looks for it.
install(FILES ${CMAKE_SOURCE_DIR}/tools/completion/quorcrypt.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME quorcrypt
        COMPONENT tools)

# The Linux packages carry the licence in their copyright file instead (QUOR_INSTALL_LICENSE=OFF).
option(QUOR_INSTALL_LICENSE "Install LICENSE beside the README" ON)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
if(QUOR_INSTALL_LICENSE)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/formats.md)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/formats.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT tools)
endif()
