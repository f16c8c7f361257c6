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

# Signing: when a certificate is given (QUOR_SIGN_PKCS12, a PKCS #12 file, as a CMake option or in
# the environment of the packaging step, with its password in the file QUOR_SIGN_PASSWORD_FILE or
# in the environment's QUOR_SIGN_PASSWORD, never in the cache), the installed DLL, programs and
# driver are signed with osslsigncode (scripts/sign-windows), so the zip and the installer hold
# signed files, and the installer is signed last. Without one nothing is signed, and the
# installer's step says so once.
set(QUOR_SIGN_PKCS12 "" CACHE FILEPATH "PKCS #12 file that signs the Windows files (none: unsigned)")
set(QUOR_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of QUOR_SIGN_PKCS12")
set(QUOR_SIGN_ENVIRONMENT)
foreach(variable QUOR_SIGN_PKCS12 QUOR_SIGN_PASSWORD_FILE)
  if(${variable})
    list(APPEND QUOR_SIGN_ENVIRONMENT ${variable}=${${variable}})
  endif()
endforeach()
install(CODE "
  foreach(setting ${QUOR_SIGN_ENVIRONMENT})
    string(REGEX MATCH \"^[^=]*\" name \"\${setting}\")
    string(REGEX REPLACE \"^[^=]*=\" \"\" value \"\${setting}\")
    if(\"\$ENV{\${name}}\" STREQUAL \"\")
      set(ENV{\${name}} \"\${value}\")
    endif()
  endforeach()
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/sign-windows
                          \"\${root}/N_QUORCRYPTAPIV21.DLL\" \"\${root}/quorcrypt.exe\"
                          \"\${root}/kvtcard.exe\" \"\${root}/driver/kvtdev.sys\"
                  RESULT_VARIABLE signing)
  if(signing)
    message(FATAL_ERROR \"signing the Windows files failed\")
  endif()
" COMPONENT windows)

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
# lines of cmake/installer.sql (and the File table's versions). The x64 package takes the 32-bit DLL, its import library and .def
# from the 32-bit build named by QUOR_WIN32_BUILD_DIR.
set(QUOR_WIN32_BUILD_DIR "" CACHE PATH "32-bit Windows build, for the x86-64 build's installer and tests")
find_program(QUOR_WIXL wixl)
find_program(QUOR_MSIBUILD msibuild)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUOR_MSI_ARCH x64)
else()
  set(QUOR_MSI_ARCH x86)
endif()
if(NOT (QUOR_WIXL AND QUOR_MSIBUILD))
  message(STATUS "Windows installer: off, it needs wixl and msibuild (the packages wixl and msitools)")
elseif(QUOR_MSI_ARCH STREQUAL "x64" AND NOT QUOR_WIN32_BUILD_DIR)
  message(STATUS "Windows installer: off, the x64 package needs the 32-bit build (QUOR_WIN32_BUILD_DIR)")
elseif(TARGET quorcrypt AND TARGET kvtcard)
  set(QUOR_INSTALLER ${CMAKE_BINARY_DIR}/quorcrypt-${PROJECT_VERSION}-${QUOR_WINDOWS_ARCH}.msi)
  set(stage ${CMAKE_BINARY_DIR}/installer-stage)
  # The queries, one a line, in a file of the build that the installer test reads as well: those
  # of cmake/installer.sql, then the File table's versions, those of the files' version resources,
  # so that the installer replaces a file only by a newer one.
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/installer.sql conditions)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/installer.sql)
  foreach(file Dll Quorcrypt Kvtcard Driver Dll32)
    list(APPEND conditions
         "UPDATE `File` SET `Version` = '${QUOR_FILE_VERSION}', `Language` = '1033' WHERE `File` = '${file}'")
  endforeach()
  set(QUOR_INSTALLER_QUERIES ${CMAKE_BINARY_DIR}/installer-queries.sql)
  list(JOIN conditions "\n" text)
  file(WRITE ${QUOR_INSTALLER_QUERIES} "${text}\n")
  set(win32_build)
  if(QUOR_MSI_ARCH STREQUAL "x64")
    set(win32_build ${QUOR_WIN32_BUILD_DIR})
  endif()
  set(pack ${CMAKE_COMMAND} -E env ${QUOR_SIGN_ENVIRONMENT} sh ${CMAKE_SOURCE_DIR}/scripts/pack-windows)
  add_custom_command(OUTPUT ${QUOR_INSTALLER}
    COMMAND ${pack} stage ${CMAKE_BINARY_DIR} ${stage} ${CMAKE_SOURCE_DIR} ${win32_build}
    COMMAND ${pack} msi ${stage} ${QUOR_MSI_ARCH} ${QUOR_FILE_VERSION} ${QUOR_INSTALLER_QUERIES}
            ${QUOR_INSTALLER} ${QUOR_WIXL} ${QUOR_MSIBUILD}
    DEPENDS quorcryptapiv21 quorcrypt kvtcard kvtdev ${CMAKE_SOURCE_DIR}/cmake/quorcrypt.wxs
            ${CMAKE_SOURCE_DIR}/cmake/installer.sql ${CMAKE_SOURCE_DIR}/cmake/installer-size.cmake
            ${CMAKE_SOURCE_DIR}/scripts/pack-windows ${CMAKE_SOURCE_DIR}/scripts/sign-windows
            ${CMAKE_SOURCE_DIR}/README.md
            ${CMAKE_SOURCE_DIR}/docs/formats.md ${CMAKE_SOURCE_DIR}/LICENSE
            ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.h
            ${CMAKE_SOURCE_DIR}/quorcryptapiv21/example.c
            ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def
    COMMENT "Windows installer ${QUOR_INSTALLER}" VERBATIM)
  add_custom_target(installer ALL DEPENDS ${QUOR_INSTALLER})
endif()
