# The Windows package, made by the target "package": a zip of the DLL, its public header, the
# .def file, the import library for MSVC (dlltool's, from the .def) and the README's example.
#   N_QUORCRYPTAPIV21.DLL  N_QUORCRYPTAPIV21.lib  quorcryptapiv21.def
#   include/quorcryptapiv21/quorcryptapiv21.h  example/example.c
install(TARGETS quorcryptapiv21 RUNTIME DESTINATION . COMPONENT dll)
install(FILES $<TARGET_LINKER_FILE:quorcryptapiv21> DESTINATION . RENAME N_QUORCRYPTAPIV21.lib
        COMPONENT dll)
install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.def DESTINATION . COMPONENT dll)
install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/quorcryptapiv21.h
        DESTINATION include/quorcryptapiv21 COMPONENT dll)
install(FILES ${CMAKE_SOURCE_DIR}/quorcryptapiv21/example.c DESTINATION example COMPONENT dll)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorcryptapiv21)
set(CPACK_PACKAGE_FILE_NAME quorcryptapiv21-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL dll)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
