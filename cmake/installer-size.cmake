# cmake -D STAGE=DIR -P installer-size.cmake: writes DIR/size.wxi, which defines InstalledKiB, the
# size in KiB (rounded up) of the files that DIR/quorcrypt.wxs installs (its Source attributes),
# for Add/Remove Programs.
file(READ "${STAGE}/quorcrypt.wxs" wxs)
string(REGEX MATCHALL "Source=\"[^\"]+\"" sources "${wxs}")
list(REMOVE_DUPLICATES sources)
set(total 0)
foreach(source ${sources})
  string(REGEX REPLACE "^Source=\"(.*)\"$" "\\1" path "${source}")
  # A file of the other architecture's part is in the stage only when that part is built.
  if(EXISTS "${STAGE}/${path}")
    file(SIZE "${STAGE}/${path}" size)
    math(EXPR total "${total} + ${size}")
  endif()
endforeach()
math(EXPR kib "(${total} + 1023) / 1024")
file(WRITE "${STAGE}/size.wxi"
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Include>\n  <?define InstalledKiB = ${kib} ?>\n</Include>\n")
