# What the two Windows toolchain files share (cmake/mingw-i686.cmake, cmake/mingw-x86_64.cmake set
# CMAKE_SYSTEM_PROCESSOR and QUOR_MINGW_TRIPLET, then include this file).
# The posix thread model is the one whose libstdc++ has std::mutex and std::thread. Everything
# but the system DLLs is linked statically, so the DLL and the programs carry their runtime.
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_C_COMPILER ${QUOR_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QUOR_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${QUOR_MINGW_TRIPLET}-windres)
find_program(QUOR_MINGW_OBJDUMP ${QUOR_MINGW_TRIPLET}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's static archive, not its import library (libz.dll.a), which would make the DLL depend on
# zlib1.dll. (The platform files reset CMAKE_FIND_LIBRARY_SUFFIXES after this file is read.)
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# A release build ships without symbols and without the debug information that the prebuilt
# runtime archives carry.
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
