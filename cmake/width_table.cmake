# The terminal toolkit's table of character widths, generated at build time
# from the build machine's libutf8proc (cmake/width_table_gen.cpp), for the
# Linux and the Windows build alike: both measure text the same way. The
# generator is built with the build machine's own compiler, also when the
# target is another system. The table lands in the build tree only.
#
# Appends the table to TOVIK_GENERATED_SOURCES (src/termkit/width.cpp
# includes it as "termkit/width_table.inc").
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  find_program(TOVIK_HOST_CXX NAMES c++ g++ clang++ REQUIRED
    DOC "The build machine's C++ compiler (for the generators the build runs)")
else()
  set(TOVIK_HOST_CXX "${CMAKE_CXX_COMPILER}")
endif()
find_path(TOVIK_HOST_UTF8PROC_INCLUDE utf8proc.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED
  DOC "libutf8proc's header on the build machine (libutf8proc-dev)")

set(_tovik_width_dir "${CMAKE_BINARY_DIR}/generated/termkit")
set(_tovik_width_gen "${CMAKE_BINARY_DIR}/width_table_gen")
set(TOVIK_WIDTH_TABLE "${_tovik_width_dir}/width_table.inc")
file(MAKE_DIRECTORY "${_tovik_width_dir}")
add_custom_command(
  OUTPUT "${TOVIK_WIDTH_TABLE}"
  COMMAND "${TOVIK_HOST_CXX}" -std=c++17 -O1 -I "${TOVIK_HOST_UTF8PROC_INCLUDE}"
          "${CMAKE_SOURCE_DIR}/cmake/width_table_gen.cpp" -o "${_tovik_width_gen}" -lutf8proc
  COMMAND "${_tovik_width_gen}" > "${TOVIK_WIDTH_TABLE}.tmp"
  COMMAND "${CMAKE_COMMAND}" -E rename "${TOVIK_WIDTH_TABLE}.tmp" "${TOVIK_WIDTH_TABLE}"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/width_table_gen.cpp"
  COMMENT "Character widths from libutf8proc"
  VERBATIM)
list(APPEND TOVIK_GENERATED_SOURCES "${TOVIK_WIDTH_TABLE}")
