# quor_version_resource(TARGET FILENAME TYPE DESCRIPTION): a VERSIONINFO resource in the PE file of
# TARGET (named FILENAME), of TYPE dll, program or driver, from QUOR_FILE_VERSION (the project's
# version in four parts: 2.1 is 2.1.0.0). Included by the Windows build and the driver's own.
function(quor_version_resource target filename type description)
  string(REPLACE "." "," QUOR_RC_VERSION_COMMAS "${QUOR_FILE_VERSION}")
  set(QUOR_RC_VERSION "${QUOR_FILE_VERSION}")
  set(QUOR_RC_FILENAME "${filename}")
  set(QUOR_RC_DESCRIPTION "${description}")
  set(QUOR_RC_FILESUBTYPE 0)
  if(type STREQUAL "dll")
    set(QUOR_RC_FILETYPE VFT_DLL)
  elseif(type STREQUAL "driver")
    set(QUOR_RC_FILETYPE VFT_DRV)
    set(QUOR_RC_FILESUBTYPE VFT2_DRV_SYSTEM)
  else()
    set(QUOR_RC_FILETYPE VFT_APP)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  configure_file(${QUOR_VERSION_RC_TEMPLATE} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

set(QUOR_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
