# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix variants, so that std::thread
# and std::mutex work). Use: cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORLA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORLA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every .exe runs on its own: no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Windows 10 APIs (per-monitor DPI) are declared only for this target version.
set(CMAKE_C_FLAGS_INIT "-DWINVER=0x0A00 -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-DWINVER=0x0A00 -D_WIN32_WINNT=0x0A00")

# How the build's dependencies are found (and how the tests run under Wine), once project() has run.
set(CMAKE_PROJECT_vorla_desktop_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
