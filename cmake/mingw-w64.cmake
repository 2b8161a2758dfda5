# Cross-building the Windows x86-64 executable on Debian with MinGW-w64
# (the POSIX-threads flavour, for std::thread and std::mutex):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVIK_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${TOVIK_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TOVIK_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TOVIK_MINGW_TRIPLE}-windres)

# Libraries and headers of the target come from the MinGW tree only. The
# build machine's header-only libraries (Boost, nlohmann/json, CLI11,
# spdlog, fmt) are let in one by one by cmake/windows.cmake.
set(CMAKE_FIND_ROOT_PATH /usr/${TOVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (ctest, and the listing of the unit tests).
find_program(TOVIK_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(TOVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVIK_WINE})
endif()
