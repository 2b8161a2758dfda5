# Dependencies of the Windows build, included from CMakeLists.txt when
# CMAKE_SYSTEM_NAME is Windows (see cmake/mingw-w64.cmake).
#
# Boost.Asio/Beast, nlohmann/json, CLI11, spdlog and fmt are header-only
# and taken from the build machine's /usr/include, folder by folder, so
# that no other header of the build machine is seen. zlib is MinGW's.
# Images go through the Windows Imaging Component, the updater's client
# through WinHTTP, hashes through CNG: no other library is linked.
# shell32, ole32, oleaut32 and winhttp are not linked at all: they slow
# every start, so the code that needs them loads them from the system
# folder when it runs (src/platform/win32_dll.h).
#
# Defines:
#   TOVIK_WINDOWS_LIBRARIES  what tovik_core links
#   tovik_windows_executable(target)  link settings of a Windows program
include_guard(GLOBAL)

set(TOVIK_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the header-only libraries are installed")
set(_tovik_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_tovik_host_headers}")
foreach(dir boost nlohmann CLI spdlog fmt)
  if(NOT IS_DIRECTORY "${TOVIK_HOST_INCLUDE_DIR}/${dir}")
    message(FATAL_ERROR "${TOVIK_HOST_INCLUDE_DIR}/${dir} is missing (scripts/install-deps.sh --windows)")
  endif()
  file(CREATE_LINK "${TOVIK_HOST_INCLUDE_DIR}/${dir}" "${_tovik_host_headers}/${dir}" SYMBOLIC)
endforeach()

# The static zlib: the program needs no DLL beside the system's own.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

add_library(tovik_windows_deps INTERFACE)
target_include_directories(tovik_windows_deps SYSTEM INTERFACE "${_tovik_host_headers}")
target_compile_definitions(tovik_windows_deps INTERFACE
  # Windows 10 and later: the API level every function used here needs.
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
  # spdlog and fmt without their compiled parts.
  SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
target_compile_options(tovik_windows_deps INTERFACE
  # Beast's heavy units exceed COFF's section limit otherwise.
  -Wa,-mbig-obj)
target_link_libraries(tovik_windows_deps INTERFACE
  ZLIB::ZLIB Threads::Threads
  ws2_32 mswsock iphlpapi windowscodecs shlwapi bcrypt crypt32 advapi32 uuid)
set(TOVIK_WINDOWS_LIBRARIES tovik_windows_deps)

function(tovik_windows_executable target)
  # The MinGW runtime (libgcc, libstdc++, winpthreads) is linked in, so the
  # program needs nothing but the system's own DLLs.
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  # Sections start on page boundaries in the file too, so that the loader
  # can map them instead of reading the image into memory section by
  # section.
  target_link_options(${target} PRIVATE -Wl,--file-alignment=4096)
  # The debug information and the symbols go to TARGET.exe.debug beside it
  # (found again through the debug link): a PE image's sections are read
  # whole when it is loaded, and those were nine tenths of it.
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# The unit tests that run under Wine (WINDOWS_TESTS in cmake/sources.cmake):
# those of the portable code that need no POSIX facility, and the Windows
# platform files' own. GoogleTest is built from Debian's sources (the
# googletest package).
set(TOVIK_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest's sources")
macro(tovik_windows_tests)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${TOVIK_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Prints the command line it was started with, for the quoting tests.
  add_executable(tovik_print_command_line tests/wine/print_command_line.cpp)
  tovik_windows_executable(tovik_print_command_line)
  target_link_options(tovik_print_command_line PRIVATE -municode)
  add_executable(tovik_tests ${TOVIK_WINDOWS_TEST_SOURCES})
  # shell32: the tests compare our command-line split with CommandLineToArgvW.
  target_link_libraries(tovik_tests PRIVATE tovik_core GTest::gtest GTest::gtest_main shell32)
  target_compile_definitions(tovik_tests PRIVATE
    TOVIK_PRINT_COMMAND_LINE_EXE="$<TARGET_FILE_NAME:tovik_print_command_line>")
  add_dependencies(tovik_tests tovik_print_command_line)
  tovik_windows_executable(tovik_tests)
  include(GoogleTest)
  # Listed under Wine too (CMAKE_CROSSCOMPILING_EMULATOR).
  gtest_discover_tests(tovik_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endmacro()
