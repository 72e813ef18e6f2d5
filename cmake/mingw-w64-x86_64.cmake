# Cross-compiles quelmix for 64-bit Windows with Debian's mingw-w64 (the
# posix thread model, for std::thread), statically linked, so that the
# program needs no DLL beyond the system's. ctest runs the Windows tests
# through wine (the emulator is set in the top CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELMIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELMIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELMIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELMIX_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELMIX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
