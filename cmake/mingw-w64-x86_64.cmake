# Cross-builds the Windows executable with Debian's mingw-w64 (posix thread
# model): packages g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FLIPENC_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FLIPENC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FLIPENC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FLIPENC_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FLIPENC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: it runs on Windows with nothing but the
# system's own DLLs. Its header gets no link time, so that two builds of one
# source are equal.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# Tests run the executables under Wine: the windows preset sets
# CMAKE_CROSSCOMPILING_EMULATOR to cmake/wine-run.sh and a prefix of its own.
