# The Windows packages: a zip for those who deploy by copying (the target "package") and an
# installer (the target "installer", part of the build when wixl is found). Both hold what the
# install component "windows" installs:
#   N_QUORCRYPTAPIV21.DLL  N_QUORCRYPTAPIV21.lib  quorcryptapiv21.def   the library
#   quorcrypt.exe  kvtcard.exe                                          the tools, beside the DLL
#   include/quorcryptapiv21/quorcryptapiv21.h  example/example.c
#   driver/kvtdev.sys  driver/install.cmd  driver/uninstall.cmd         the port-access driver
#   README.md  formats.md  LICENSE.txt
# The installer puts kvtdev.sys into the system's drivers folder as the kernel service KvtDev
# instead of the two scripts, which are for the zip (cmake/quorcrypt.wxs).
install(TARGETS quorcryptapiv21 RUNTIME DESTINATION . COMPONENT windows)
install(FILES $<TARGET_LINKER_FILE:quorcryptapiv21> DESTINATION . RENAME N_QUORCRYPTAPIV21.lib
        COMPONENT windows)
install(FILES ${QUOR_DLL_DEF} DESTINATION .
        COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.h
        DESTINATION include/quorcryptapiv21 COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/example.c DESTINATION example COMPONENT windows)
foreach(tool quorcrypt kvtcard)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION . COMPONENT windows)
  endif()
endforeach()
install(FILES $<TARGET_FILE:kvtdev> ${CMAKE_SOURCE_DIR}/driver/install.cmd
        ${CMAKE_SOURCE_DIR}/driver/uninstall.cmd DESTINATION driver COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/formats.md DESTINATION .
        COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorcryptapiv21)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUOR_WINDOWS_ARCH win64)
else()
  set(QUOR_WINDOWS_ARCH win32)
endif()
set(CPACK_PACKAGE_FILE_NAME quorcryptapiv21-${PROJECT_VERSION}-${QUOR_WINDOWS_ARCH})
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

# The installer: the component installed into a staging folder, which wixl packs by the file
# names that cmake/quorcrypt.wxs gives relative to it. What wixl cannot say (conditions on
# components, a kernel driver's service type) msibuild sets in the built database from the SQL
# lines of cmake/installer.sql.
find_program(QUOR_WIXL wixl)
find_program(QUOR_MSIBUILD msibuild)
if(QUOR_WIXL AND QUOR_MSIBUILD AND TARGET quorcrypt AND TARGET kvtcard AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QUOR_INSTALLER ${CMAKE_BINARY_DIR}/quorcrypt-${PROJECT_VERSION}-win32.msi)
  set(stage ${CMAKE_BINARY_DIR}/installer-stage)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/installer.sql conditions)
  set(queries)
  foreach(query ${conditions})
    list(APPEND queries -q "${query}")
  endforeach()
  add_custom_command(OUTPUT ${QUOR_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component windows --prefix ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/quorcrypt.wxs ${stage}/
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${QUOR_WIXL} -a x86 -D Version=${PROJECT_VERSION}.0
            -o ${QUOR_INSTALLER}.part quorcrypt.wxs
    COMMAND ${QUOR_MSIBUILD} ${QUOR_INSTALLER}.part ${queries}
    COMMAND ${CMAKE_COMMAND} -E rename ${QUOR_INSTALLER}.part ${QUOR_INSTALLER}
    DEPENDS quorcryptapiv21 quorcrypt kvtcard kvtdev ${CMAKE_SOURCE_DIR}/cmake/quorcrypt.wxs
            ${CMAKE_SOURCE_DIR}/cmake/installer.sql ${CMAKE_SOURCE_DIR}/README.md
            ${CMAKE_SOURCE_DIR}/docs/formats.md ${CMAKE_SOURCE_DIR}/LICENSE
            ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.h
            ${CMAKE_SOURCE_DIR}/quorcryptapiv21/example.c
            ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def
    COMMENT "Windows installer ${QUOR_INSTALLER}" VERBATIM)
  add_custom_target(installer ALL DEPENDS ${QUOR_INSTALLER})
else()
  message(STATUS "Windows installer: off, it needs wixl and msibuild (the packages wixl and msitools)")
endif()
