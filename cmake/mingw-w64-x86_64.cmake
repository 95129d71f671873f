# Cross-building for Windows x86_64 with Debian's MinGW-w64 (posix thread model, so that
# std::thread and std::mutex come from winpthreads).
# TARNWICK_WINDOWS_DEPS: the folder scripts/build-windows-deps.sh filled (Tcl/Tk and
# GoogleTest for Windows); it is searched before anything else and nothing of the build
# machine's own libraries is ever found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNWICK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TARNWICK_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARNWICK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT TARNWICK_WINDOWS_DEPS AND DEFINED ENV{TARNWICK_WINDOWS_DEPS})
  set(TARNWICK_WINDOWS_DEPS $ENV{TARNWICK_WINDOWS_DEPS})
endif()
set(TARNWICK_WINDOWS_DEPS "${TARNWICK_WINDOWS_DEPS}" CACHE PATH
    "Windows dependencies built by scripts/build-windows-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${TARNWICK_WINDOWS_DEPS} /usr/${TARNWICK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The program and its tests run without the MinGW runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
